import type { FrameProps } from "../frame/context";
import { Sticker } from "../frame/components";
import { Modal } from "../frame/Modal";

export function NotificationsDialog({ ctx }: FrameProps) {
  return (
    <Modal title="WORD AROUND CAMP" close={ctx.closeDialog} wide>
      <div class="notification-list">
        {ctx.notifications.map((entry) => (
          <button
            key={entry.key}
            type="button"
            class="notification-entry"
            onClick={() => {
              ctx.closeDialog();
              entry.open();
            }}
          >
            <Sticker name={entry.icon} size={40} />
            <span class="notification-text">
              <strong>{entry.title}</strong>
              <small>{entry.detail}</small>
            </span>
            <span class="notification-arrow">↗</span>
          </button>
        ))}
      </div>
    </Modal>
  );
}
