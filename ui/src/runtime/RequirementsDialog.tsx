// The requirements dialog: what the project still needs before it can build, test or run, where to
// get it and the exact commands to type, and, when the service allows it, the button that installs
// the dependencies through an ordinary confirmed run. Checking and installing never call the AI.

import { useState } from "react";
import { CopyButton } from "../chat/CopyButton";
import { Modal } from "../frame/dialogs";
import { useModalKeys } from "../modalLayers";
import {
  importFailureReport,
  kPackageName,
  packageLine,
  pinnedVersion,
  projectKindLabel,
  venvInstallCommand,
  type ImportFailureReport,
} from "./requirementsText";
import type { InstallState, RuntimeRequirements } from "./runtimeTypes";

export interface RequirementsDialogProps {
  result: RuntimeRequirements;
  projectRoot: string;
  checking: boolean;
  error: string;
  recheck: () => void;
  close: () => void;
  install: () => void;
  installState?: InstallState;
  buildTestRun?: () => void;
  buildDisabled?: boolean;
  cancelInstall: () => void;
  continueAutomatically?: boolean;
}

function heading(result: RuntimeRequirements, state: InstallState, report: ImportFailureReport | null): string {
  if (state === "installed") return "ติดตั้ง dependencies เรียบร้อย";
  if (state === "installing") return "กำลังติดตั้ง dependencies";
  if (result.ready) return "เครื่องมือพร้อมแล้ว";
  if (report) return "ตรวจโหลดแพ็กเกจหลังติดตั้งไม่ผ่าน";
  if (result.installation_failure) return "ติดตั้ง dependencies ไม่สำเร็จ";
  return "ยังเริ่มโปรเจกต์นี้ไม่ได้";
}

function leadLine(result: RuntimeRequirements, state: InstallState): string {
  if (result.project_kind === "STATIC_HTML") return "เว็บ HTML ไม่ต้อง Build/Test หรือติดตั้ง dependencies · ปิดหน้าต่างนี้แล้วกดเปิดเว็บ";
  if (state === "installed") return "กด Build/Test/Run เพื่อปิดหน้าต่างนี้และเริ่มตรวจโปรเจกต์";
  if (state === "installing") return "กำลังรันคำสั่งติดตั้งในโฟลเดอร์ที่แสดงด้านล่าง…";
  if (result.installation_failure) return "อ่านสาเหตุและวิธีแก้ด้านล่างก่อนลองใหม่ · Build/Test/Run ยังไม่เริ่ม";
  if (result.install_available) return "กดติดตั้ง dependencies อัตโนมัติ เพื่อรันคำสั่งติดตั้งในโฟลเดอร์โปรเจกต์";
  if (result.ready) return "กดปิด แล้วเลือก Build / Test / Run เมื่อต้องการเริ่มงาน";
  return result.message || "Server ยังไม่รองรับขั้นตอนนี้สำหรับโปรเจกต์นี้";
}

export function PythonPackageInstallStep(props: { name: string; requiredVersion: string; projectRoot: string }) {
  const [version, setVersion] = useState(() => pinnedVersion(props.requiredVersion));
  const made = venvInstallCommand(props.projectRoot, props.name, version);
  return (
    <li className="python-install-step">
      <h4>ติดตั้ง {props.name}</h4>
      <label>
        เวอร์ชัน {props.name}
        <input
          value={version}
          placeholder="เลขเวอร์ชันที่เลือก"
          maxLength={100}
          onChange={(event) => setVersion(event.target.value)}
        />
      </label>
      <p>ใช้เวอร์ชันให้ตรงกับ requirements.txt</p>
      {made ? (
        <>
          {props.name.toLowerCase() === "pillow" ? (
            <p>
              เปิด Terminal ในโฟลเดอร์ด้านล่าง หรือเปิด Terminal แล้ววางคำสั่งทั้งสองบรรทัด: <code>{made.folder}</code>
            </p>
          ) : (
            <p>เปิด Terminal แล้ววางคำสั่งนี้:</p>
          )}
          <pre>{made.command}</pre>
          <CopyButton
            text={made.command}
            label={`ติดตั้ง ${props.name} ใน venv`}
            buttonText={`คัดลอกคำสั่งติดตั้ง ${props.name}`}
          />
        </>
      ) : (
        <p>กรอกเลขเวอร์ชันที่เลือกก่อน จึงจะแสดงคำสั่งสำหรับ path โปรเจกต์นี้ได้</p>
      )}
    </li>
  );
}

export const kNothingToInstall =
  "requirements.txt ไม่ได้ระบุแพ็กเกจใด จึงไม่มีแพ็กเกจให้ติดตั้ง มีเพียงการสร้าง venv ของโปรเจกต์";

export function PythonManualInstall({ result, projectRoot }: { result: RuntimeRequirements; projectRoot: string }) {
  const report = importFailureReport(result.installation_failure);
  const guidance = result.installation_guidance;
  // Only the packages the project's requirements name; a file that names none has nothing to install.
  const packages = (guidance?.packages ?? []).filter((item) => kPackageName.test(item.name ?? ""));
  const namesNone = guidance != null && (guidance.packages ?? []).length === 0;
  const noPython = (result.missing_tools ?? []).some((tool) => tool.id === "python");
  const werkzeugHint =
    report?.status === "FAILED" && report.kind === "IMPORT_EXCEPTION" && report.hint === "UPGRADE_FLASK_FOR_WERKZEUG";
  if (!werkzeugHint && !noPython && !namesNone && packages.length === 0) return null;
  return (
    <section className="python-manual-install" aria-label="วิธีแก้และติดตั้ง Python ด้วยตนเอง">
      <h3>ติดตั้งแพ็กเกจผ่าน Terminal ใน venv ของโปรเจกต์</h3>
      {werkzeugHint && (
        <p>
          Flask โหลดไม่ผ่านเพราะเรียก API ที่ Werkzeug ที่ติดตั้งไม่มี แนะนำให้อัปเกรด Flask เป็นรุ่นที่รองรับ Werkzeug และ Python
          ของโปรเจกต์ ตรวจ API และข้อกำหนดของแพ็กเกจร่วมกัน แล้วปรับ requirements.txt
          ให้ตรงกับรุ่นที่เลือกผ่านขั้นแก้ไขที่คุณอนุญาต Kovra ไม่กำหนดเลขเวอร์ชันแนะนำตายตัวและไม่เปลี่ยนแพ็กเกจหรือไฟล์ให้เอง
        </p>
      )}
      {noPython && <p>ยังไม่พบ Python ที่ Kovra ใช้งานได้ ต้องมี Python และ venv ของโปรเจกต์ก่อนติดตั้งแพ็กเกจ</p>}
      {!noPython && namesNone && <p>{kNothingToInstall}</p>}
      {!noPython && packages.length > 0 && (
        <>
          <p>
            ใช้ Python ของ venv ตามคำสั่งด้านล่าง พิมพ์ pip install อย่างเดียวอาจติดตั้งลง Python หลัก แม้เปิด Terminal
            อยู่ในโฟลเดอร์ venv
          </p>
          <ol>
            {packages.map((item) => (
              <PythonPackageInstallStep
                key={item.name}
                name={item.name ?? ""}
                requiredVersion={item.required_version ?? ""}
                projectRoot={projectRoot}
              />
            ))}
          </ol>
        </>
      )}
    </section>
  );
}

export function RequirementsDialog(props: RequirementsDialogProps) {
  const { result, checking } = props;
  const state = props.installState ?? "idle";
  const report = importFailureReport(result.installation_failure);
  const failure = result.installation_failure;
  const python = result.project_kind === "PYTHON";
  const guidance = result.installation_guidance;
  const installOffered = result.install_available === true && state !== "installed";
  const root = props.projectRoot.replace(/[/\\]$/, "");
  const title = heading(result, state, report);

  useModalKeys((event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    if (state === "installing") props.cancelInstall();
    else props.close();
  });

  return (
    <Modal label={title} className="requirements-dialog">
      <h2>{title}</h2>
      <p role={state === "idle" ? undefined : "status"}>{leadLine(result, state)}</p>
      {/* When the install is the way on, the lead line names its button: why it is needed follows. */}
      {state === "idle" && !result.ready && result.install_available && !result.installation_failure && result.message && (
        <p className="requirements-reason">{result.message}</p>
      )}
      {/* What went wrong stands first, where a laptop's screen shows it without scrolling. */}
      {props.error && (
        <p className="chat-error" role="alert">
          {props.error}
        </p>
      )}
      <p>
        ชนิดโปรเจกต์: {projectKindLabel(result.project_kind)}
        {result.package_manager ? ` · ${result.package_manager}` : ""}
      </p>
      {result.frontend_status && (
        <p>
          Frontend: {result.frontend_status.manifest} · ไฟล์หน้าเว็บ {result.frontend_status.build_output}:{" "}
          {result.frontend_status.build_output_exists ? "พบแล้ว" : "ยังไม่ได้ Build"}
        </p>
      )}
      {result.test_coverage?.message && <p>{result.test_coverage.message}</p>}
      {failure && (
        <div role="alert" aria-label="ผลติดตั้งครั้งก่อน" className="requirements-failure">
          <p>
            {report
              ? report.status === "FAILED"
                ? "ติดตั้งแพ็กเกจแล้ว แต่โหลดใช้งานไม่ผ่าน ตรวจการเข้ากันของ dependency และรายละเอียด error ด้านล่าง; Build/Test/Run ยังไม่เริ่ม"
                : "ยังตรวจโหลดแพ็กเกจไม่สำเร็จ จึงยังยืนยันความพร้อมไม่ได้; ดูรายละเอียดด้านล่างก่อนลองใหม่"
              : `การติดตั้งครั้งก่อนล้มเหลว · ${
                  failure.code === "PYTHON_WHEEL_UNAVAILABLE"
                    ? "ไม่มี wheel ที่ตรงกับเวอร์ชันใน requirements.txt และ Python ที่ใช้"
                    : "dependencies ยังติดตั้งไม่ครบ"
                }`}
          </p>
          {/* The check's sentence names the cause (such as the index that could not be reached). */}
          {result.message && result.message !== props.error && <p>{result.message}</p>}
          <p>การกดตรวจความพร้อมไม่ดาวน์โหลดซ้ำ อ่านวิธีแก้ก่อนเลือกลองติดตั้งอีกครั้ง</p>
          <details>
            <summary>ดูรายละเอียดข้อผิดพลาดจาก pip</summary>
            <pre>{failure.message}</pre>
          </details>
        </div>
      )}
      {python && !result.ready && state === "idle" && <PythonManualInstall result={result} projectRoot={props.projectRoot} />}
      {(result.missing_tools ?? []).map((tool, index) => (
        <div key={tool.id ?? index} className="missing-tool">
          <p>
            {state === "installed" ? "คำสั่งที่ใช้ติดตั้ง: " : "ยังไม่พบ: "}
            {tool.name}
          </p>
          {tool.installation && (
            <>
              <p>เวอร์ชัน: {tool.installation.version}</p>
              <p>
                แหล่งดาวน์โหลด:{" "}
                <a href={tool.installation.source_url} target="_blank" rel="noreferrer noopener">
                  {tool.installation.source_label}
                </a>
              </p>
              <p>ติดตั้งที่: {tool.installation.target}</p>
            </>
          )}
          {tool.install_command && (
            <>
              <pre>{tool.install_command}</pre>
              <CopyButton text={tool.install_command} label={tool.name ?? ""} buttonText="คัดลอกคำสั่งติดตั้ง" />
            </>
          )}
        </div>
      ))}
      {guidance && (
        <section aria-label="รายละเอียดติดตั้ง" className="installation-guidance">
          {!python && guidance.version_policy && <p>{guidance.version_policy}</p>}
          {guidance.node_requirement && <p>Node.js ที่โปรเจกต์กำหนด: {guidance.node_requirement}</p>}
          {guidance.package_manager_requirement && (
            <p>Package manager ที่โปรเจกต์กำหนด: {guidance.package_manager_requirement}</p>
          )}
          {root && result.project_kind !== "RUST" && (
            <p>
              ติดตั้ง dependencies ใน: {root}/{guidance.project_target}
            </p>
          )}
          {(guidance.packages ?? []).length > 0 && (
            <details>
              <summary>แพ็กเกจและเวอร์ชัน ({(guidance.packages ?? []).length})</summary>
              {(guidance.packages ?? []).map((item, index) => (
                <p key={index}>{packageLine(item, python)}</p>
              ))}
            </details>
          )}
          <p>ขั้นตอนตรวจและติดตั้งนี้ไม่เรียก AI จึงไม่ใช้ token ของโมเดล</p>
        </section>
      )}
      {!result.ready && !result.install_available && (result.missing_tools ?? []).length > 0 && (
        <p>ติดตั้งเองใน Terminal จากโฟลเดอร์โปรเจกต์ แล้วกดตรวจอีกครั้ง</p>
      )}
      {checking && <p>กำลังตรวจเครื่องมือ… ยังไม่ได้เริ่ม Build/Run</p>}
      {installOffered && (
        <p>
          {"ติดตั้งตามคำสั่งและ path ที่แสดง โดยยืนยันในหน้าต่างระบบ "}
          {python
            ? "ใช้ venv แยกต่อโปรเจกต์ ติดตั้งเฉพาะ wheel และตรวจโหลดแพ็กเกจใน venv ก่อนบันทึกความพร้อม โดยไม่แก้ requirements.txt หรือโหลดโค้ดโปรเจกต์"
            : "และปิด lifecycle scripts ทั้งของแพ็กเกจและของโปรเจกต์เอง"}{" "}
          {props.continueAutomatically
            ? "เมื่อติดตั้งและตรวจผ่านแล้ว จะดำเนินคำสั่งเดิมต่ออัตโนมัติ · ยกเลิกเพื่อหยุดขั้นตอนนี้"
            : "เมื่อติดตั้งสำเร็จจะมีปุ่ม Build/Test/Run ให้เริ่มงานต่อ"}
        </p>
      )}
      {result.ready && (result.configuration_issues ?? []).length > 0 && (
        <section aria-label="ข้อสังเกต configuration">
          <p>พบข้อสังเกตใน config · ดูผล Build/Test/Run เพื่อยืนยันปัญหา</p>
          {(result.configuration_issues ?? []).map((issue, index) => (
            <p key={index}>
              {issue.file}: {issue.code}
              {issue.message ? ` · ${issue.message}` : ""}
            </p>
          ))}
        </section>
      )}
      <div className="dialog-actions">
        {state === "installed" && props.buildTestRun ? (
          <button type="button" disabled={checking || props.buildDisabled === true} onClick={props.buildTestRun}>
            Build/Test/Run
          </button>
        ) : (
          result.install_available === true && (
            <button type="button" disabled={checking || state === "installing"} onClick={props.install}>
              {state === "installing"
                ? "กำลังติดตั้ง dependencies…"
                : failure
                  ? "ลองติดตั้ง dependencies อีกครั้ง"
                  : "ติดตั้ง dependencies อัตโนมัติ"}
            </button>
          )
        )}
        {state === "installing" ? (
          <button type="button" onClick={props.cancelInstall}>
            ยกเลิกการติดตั้ง
          </button>
        ) : (
          <button type="button" onClick={props.close}>
            {result.ready || state === "installed" ? "ปิด" : "ยกเลิก"}
          </button>
        )}
        <button type="button" disabled={checking || state === "installing"} onClick={props.recheck}>
          ตรวจอีกครั้ง
        </button>
      </div>
    </Modal>
  );
}
