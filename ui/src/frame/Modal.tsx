import type { ComponentChildren, TargetedMouseEvent } from "preact";
import { useId, useLayoutEffect, useRef } from "preact/hooks";
import { CloseGlyph } from "./components";

/** Sent whenever a modal enters or leaves the top layer, so the toast can stay above them. */
export const MODALS_CHANGED_EVENT = "quarnelith:modals-changed";

/** Open modals in the order they were shown: the last one is on top. */
const openModals: HTMLDialogElement[] = [];

export function topmostModal(): HTMLDialogElement | null {
  return openModals[openModals.length - 1] ?? null;
}

export interface ModalProps {
  title: string;
  children: ComponentChildren;
  close: () => void;
  wide?: boolean;
  blocking?: boolean;
}

export function Modal({ title, children, close, wide = false, blocking = false }: ModalProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();

  // Shown before the browser paints, so that no key press lands between the markup and the modal.
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    // Where the keyboard was when the dialog opened, so that closing it puts the focus back there.
    const opener = document.activeElement instanceof HTMLElement && !dialog.contains(document.activeElement)
      ? document.activeElement
      : null;
    if (!dialog.open) dialog.showModal();
    openModals.push(dialog);
    document.dispatchEvent(new Event(MODALS_CHANGED_EVENT));
    return () => {
      openModals.splice(openModals.indexOf(dialog), 1);
      const hadFocus = dialog.contains(document.activeElement);
      if (dialog.open) dialog.close();
      document.dispatchEvent(new Event(MODALS_CHANGED_EVENT));
      if (opener?.isConnected && (hadFocus || document.activeElement === document.body)) {
        opener.focus({ preventScroll: true });
      }
    };
  }, []);

  const onCancel = (event: Event) => {
    event.preventDefault();
    if (!blocking) close();
  };
  const onClick = (event: TargetedMouseEvent<HTMLDialogElement>) => {
    if (event.target === event.currentTarget && !blocking) close();
  };

  return (
    <dialog
      ref={ref}
      class={wide ? "modal modal-wide k-cardboard" : "modal k-cardboard"}
      aria-labelledby={titleId}
      onCancel={onCancel}
      onClick={onClick}
    >
      <div class="modal-head">
        <h2 class="pixel" id={titleId}>
          {title}
        </h2>
        {blocking ? null : (
          <button type="button" class="k-cap k-cap--red small-cap" aria-label="Close dialog" onClick={close}>
            <CloseGlyph />
          </button>
        )}
      </div>
      {children}
    </dialog>
  );
}
