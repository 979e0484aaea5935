import { launcherActions } from "../bridge";
import { capitalize, formatRelativeTime } from "../format/format";
import type { FrameProps } from "../frame/context";
import { Arrow, KitButton, Sticker } from "../frame/components";
import { Modal } from "../frame/Modal";
import { PAGE_SIZE, pageRows } from "../views/content";
import { Pager } from "./Pager";

export function SessionsDialog({ ctx }: FrameProps) {
  const instances = ctx.snapshot.instances;
  const { page, rows } = pageRows(instances, ctx.sessionsPage);
  return (
    <Modal title="OUT ON THE STREETS" close={ctx.closeDialog} wide>
      <p class="intro">Each game has its own account and log. Launch another without closing these.</p>
      {instances.length === 0 ? (
        <p class="sessions-empty">No games running. Your next adventure starts below.</p>
      ) : (
        <div class="session-list">
          {rows.map((instance, index) => (
            <div key={instance.id} class="session-row">
              <span class="session-number">{String(page * PAGE_SIZE + index + 1).padStart(2, "0")}</span>
              <Sticker name="ui-profile" size={32} />
              <div>
                <strong>{instance.accountName ?? "Guest"}</strong>
                <small>{`${capitalize(instance.channel)} / v${instance.version} / ${formatRelativeTime(instance.startedAt)}`}</small>
              </div>
              <span class="session-state">
                <span class="status-dot" aria-hidden="true" />
                Running
              </span>
            </div>
          ))}
        </div>
      )}
      <Pager rows={instances.length} page={page} setPage={ctx.setSessionsPage} />
      <div class="modal-actions">
        <button type="button" class="text-button" onClick={() => void ctx.runAction(launcherActions.openFolder("logs"))}>
          Open instance logs <Arrow />
        </button>
        <KitButton kind="go" onClick={ctx.launch}>
          Launch another
        </KitButton>
      </div>
    </Modal>
  );
}
