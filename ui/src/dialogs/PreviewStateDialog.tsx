import { isScenario, PREVIEW_SCENARIOS } from "../bridge";
import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

/** The preview's scenario switch (F2); exists only while the preview driver is in use. */
export function PreviewStateDialog({ ctx }: FrameProps) {
  if (!ctx.preview) return null;
  return (
    <Modal title="PREVIEW STATE" close={ctx.closeDialog}>
      <label class="preview-state">
        <span>Show the launcher as</span>
        <select
          class="k-field"
          aria-label="Preview state"
          value={ctx.preview.scenario}
          onChange={(event) => {
            const key = event.currentTarget.value;
            if (isScenario(key)) ctx.choosePreview(key);
          }}
        >
          {PREVIEW_SCENARIOS.map(([key, label]) => (
            <option key={key} value={key}>
              {label}
            </option>
          ))}
        </select>
      </label>
    </Modal>
  );
}
