// The token figures of the current chat turn by turn, with bars scaled so the largest figure of the
// conversation spans its whole cell. Follows later snapshots while open.

import type { UsageHistoryEntry } from "../chat/chatTypes";
import { useModalEscape } from "../modalLayers";
import { Modal } from "./dialogs";
import { barScale, barWidth, kNotReported, numberText, turnStatusText } from "./usageDisplay";

const kTitle = "การใช้งาน token รายเทิร์น";

function Figure({ value, scale, kind }: { value: number | null; scale: number; kind: "input" | "output" }) {
  return (
    <td>
      <span>{numberText(value)}</span>
      <span className="usage-bar-track">
        <span className={`usage-bar usage-bar-${kind}`} style={{ width: barWidth(value, scale) }} />
      </span>
    </td>
  );
}

export function TokenHistoryDialog({ rows, onClose }: { rows: readonly UsageHistoryEntry[]; onClose: () => void }) {
  useModalEscape(onClose);
  const scale = barScale(rows);
  return (
    <Modal label={kTitle} className="token-history-dialog">
      <header className="dialog-head">
        <h2>{kTitle}</h2>
        <button type="button" className="icon-button" aria-label="ปิดประวัติ token" onClick={onClose}>
          ×
        </button>
      </header>
      <p className="usage-note">Input และ Output จากยอดที่ Provider รายงาน · — หมายถึงยังไม่มีข้อมูลครบ · เฉพาะบทสนทนานี้</p>
      {rows.length === 0 ? (
        <p>ยังไม่มีเทิร์นที่จบแล้ว</p>
      ) : (
        <div className="token-history-scroll">
          <table>
            <thead>
              <tr>
                <th>เทิร์น / โมเดล</th>
                <th>Input</th>
                <th>Output</th>
                <th>AI calls</th>
                <th>สถานะ</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row, index) => (
                <tr key={index}>
                  <td>
                    <span>{row.turn === null ? kNotReported : `#${row.turn}`}</span>
                    <span className="usage-subline">
                      {row.model || kNotReported} · {row.effort || kNotReported}
                    </span>
                  </td>
                  <Figure value={row.inputTokens} scale={scale} kind="input" />
                  <Figure value={row.outputTokens} scale={scale} kind="output" />
                  <td>
                    <span>{numberText(row.providerAttempts)}</span>
                    {row.repairObservation && (
                      <span className="usage-subline">
                        {`แผนซ่อม ${numberText(row.repairObservation.changedFiles)} ไฟล์ / ${numberText(
                          row.repairObservation.changes,
                        )} จุด · Input เกินค่าอ้างอิง ${numberText(row.repairObservation.actualInputOver)} · รายงานเท่านั้น`}
                      </span>
                    )}
                  </td>
                  <td>{turnStatusText(row.status)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Modal>
  );
}
