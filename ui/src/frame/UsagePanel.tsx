// The right-hand column. It names the model and effort of the stored connection; the per-turn token
// figures arrive with the chat view, which is not part of this build yet.

import type { ApiStatus } from "../connection/api";
import { effortLabel, generationProfiles } from "../connection/profiles";
import { Icon } from "./Icon";

function modelDisplay(model: string): string {
  return model === "gpt-6.1-sol" ? "gpt-6.1-Sol" : model;
}

export function UsagePanel({ status, onHide }: { status: ApiStatus | null; onHide: () => void }) {
  const model = status?.model ?? "";
  const provider = generationProfiles.find((profile) => profile.model === model)?.provider ?? status?.provider ?? "";
  const effort = status?.settings.effort ?? "";
  return (
    <aside className="usage-panel">
      <header className="usage-head">
        <Icon name="chart" />
        <span>Token Usage</span>
        <button type="button" className="icon-button" aria-label="ย่อรายงาน token" onClick={onHide}>
          <Icon name="close" size={14} />
        </button>
      </header>
      <section className="usage-model" aria-label="โมเดลที่เลือก">
        {status ? (
          <>
            <p>Model : {modelDisplay(model)}</p>
            <p>Effort : {effortLabel(provider, effort)}</p>
          </>
        ) : (
          <p>ยังไม่ได้เชื่อมต่อ API</p>
        )}
      </section>
    </aside>
  );
}
