// The left column: the open-project button, the open project's name with its rescan button, and its
// files under a filter. The frame owns the filter text because switching projects must clear it.

import { Icon } from "./Icon";
import type { ProjectSummary } from "./projectSummary";

export interface ProjectSpaceListProps {
  project: ProjectSummary | null;
  /** Off outside the desktop window and while another project action or a save runs. */
  openDisabled: boolean;
  rescanDisabled: boolean;
  /** Off while a save runs. */
  filesDisabled: boolean;
  filter: string;
  onFilterChange: (filter: string) => void;
  /** The path of the document shown in the editor, marked in the list. */
  activePath: string | undefined;
  /** Paths of this project that carry an unsaved draft. */
  draftPaths: ReadonlySet<string>;
  onOpenProject: () => void;
  onRescan: () => void;
  onOpenFile: (path: string) => void;
}

export function ProjectSpaceList(props: ProjectSpaceListProps) {
  const { project, filter, activePath } = props;
  const needle = filter.toLocaleLowerCase();
  const listedFiles = project ? project.files.filter((file) => file.path.toLocaleLowerCase().includes(needle)) : [];
  return (
    <aside className="project-space">
      <button type="button" className="open-project" disabled={props.openDisabled} onClick={props.onOpenProject}>
        <Icon name="plus" />
        เปิดโปรเจกต์
      </button>
      {project ? (
        <>
          <div className="project-row">
            <Icon name="folder" />
            <span className="project-name" title={project.root}>
              {project.name}
            </span>
            <button
              type="button"
              className="icon-button"
              aria-label="Rescan Space"
              disabled={props.rescanDisabled}
              onClick={props.onRescan}
            >
              <Icon name="refresh" size={15} />
            </button>
          </div>
          {project.files.length > 0 && (
            <>
              <input
                className="file-filter"
                type="search"
                aria-label="ค้นหาไฟล์"
                placeholder="ค้นหาไฟล์ใน Space…"
                value={filter}
                onChange={(event) => props.onFilterChange(event.target.value)}
              />
              <div className="file-list">
                {listedFiles.length === 0 && <p className="empty-note">ไม่พบไฟล์</p>}
                {listedFiles.map((file) => (
                  <button
                    key={file.path}
                    type="button"
                    className={`file-item${activePath === file.path ? " selected" : ""}`}
                    aria-pressed={activePath === file.path}
                    title={file.path}
                    disabled={props.filesDisabled}
                    onClick={() => props.onOpenFile(file.path)}
                  >
                    <Icon name="code" />
                    <span className="file-path">{file.path}</span>
                    {props.draftPaths.has(file.path) && <span className="draft-dot" aria-label="มีร่าง" role="img" />}
                  </button>
                ))}
              </div>
            </>
          )}
          {project.scanLimited && <p className="scan-note">แสดงรายการบางส่วน โปรเจกต์เกินขอบเขตการสแกนรอบนี้</p>}
        </>
      ) : (
        <div className="project-empty">
          <Icon name="folder" size={32} />
          <p>พื้นที่สำหรับงานของคุณ</p>
          <p>
            เลือกโฟลเดอร์เพื่อดูไฟล์
            <br />
            และเริ่มต้นโปรเจกต์
          </p>
        </div>
      )}
      <footer className="project-space-title">Project Space</footer>
    </aside>
  );
}
