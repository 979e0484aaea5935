import { createPortal } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import { CloseGlyph, Sticker } from "./components";
import { MODALS_CHANGED_EVENT, topmostModal } from "./Modal";

export const TOAST_MS = 5000;

/**
 * A modal dialog sits in the top layer and makes the rest of the page inert, so a toast in the
 * page would be hidden beneath it and its button dead. While a modal is open the toast is
 * therefore rendered inside the topmost one, and it is always a manual popover, which puts it in
 * the top layer above that dialog whatever the dialog's own layout.
 */
export function Toast({ message, dismiss }: { message: string; dismiss: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [host, setHost] = useState<HTMLDialogElement | null>(() => topmostModal());

  useEffect(() => {
    const follow = () => setHost(topmostModal());
    document.addEventListener(MODALS_CHANGED_EVENT, follow);
    follow();
    return () => document.removeEventListener(MODALS_CHANGED_EVENT, follow);
  }, []);

  useEffect(() => {
    const element = ref.current;
    if (!element || !message || !element.isConnected) return;
    if (element.matches(":popover-open")) element.hidePopover();
    element.showPopover();
  }, [message, host]);

  if (!message) return null;
  const toast = (
    <div ref={ref} class="toast k-signboard" role="status" popover="manual">
      <Sticker name="can" />
      <span class="toast-message">{message}</span>
      <button type="button" class="toast-dismiss" aria-label="Dismiss notification" onClick={dismiss}>
        <CloseGlyph />
      </button>
    </div>
  );
  return host ? createPortal(toast, host) : toast;
}
