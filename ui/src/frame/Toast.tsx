import { useEffect, useRef } from "preact/hooks";
import { CloseGlyph, Sticker } from "./components";
import { MODAL_OPENED_EVENT } from "./Modal";

export const TOAST_MS = 5000;

/**
 * The toast lives in the top layer as a manual popover: a modal dialog there would otherwise
 * cover it. Whenever a modal opens, the toast is shown again so that it is the newest entry of
 * the top layer and stays above the dialog.
 */
export function Toast({ message, dismiss }: { message: string; dismiss: () => void }) {
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = ref.current;
    if (!element || !message) return undefined;
    const raise = () => {
      if (!element.isConnected) return;
      if (element.matches(":popover-open")) element.hidePopover();
      element.showPopover();
    };
    raise();
    document.addEventListener(MODAL_OPENED_EVENT, raise);
    return () => document.removeEventListener(MODAL_OPENED_EVENT, raise);
  }, [message]);

  if (!message) return null;
  return (
    <div ref={ref} class="toast k-signboard" role="status" popover="manual">
      <Sticker name="can" />
      <span class="toast-message">{message}</span>
      <button type="button" class="toast-dismiss" aria-label="Dismiss notification" onClick={dismiss}>
        <CloseGlyph />
      </button>
    </div>
  );
}
