import type { ComponentChildren, TargetedKeyboardEvent, TargetedMouseEvent } from "preact";
import { useId, useLayoutEffect, useRef } from "preact/hooks";
import { CloseGlyph } from "./components";

/** Sent whenever a modal enters or leaves the top layer, so the toast can stay above them. */
export const MODALS_CHANGED_EVENT = "quarnelith:modals-changed";

/** Open modals in the order they were shown: the last one is on top. */
const openModals: HTMLDialogElement[] = [];

export function topmostModal(): HTMLDialogElement | null {
  return openModals[openModals.length - 1] ?? null;
}

const CONTROLS = "button:not(:disabled), a[href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])";

/** The controls of a dialog that Tab reaches, in document order. */
function tabStops(dialog: HTMLDialogElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(CONTROLS)].filter((el) => el.getClientRects().length > 0);
}

export interface ModalProps {
  title: string;
  children: ComponentChildren;
  close: () => void;
  wide?: boolean;
  blocking?: boolean;
  /**
   * Where the focus goes when the dialog closes and the control that opened it has left the page
   * meanwhile; asked once the page has drawn the state after the dialog.
   */
  returnFocus?: () => HTMLElement | null;
}

export function Modal({ title, children, close, wide = false, blocking = false, returnFocus }: ModalProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();

  // Shown before the browser paints, so that no key press lands between the markup and the modal.
  // Whether it blocks, and where the focus falls back to, are fixed for the dialog's life.
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return undefined;
    // Where the keyboard was when the dialog opened, so that closing it puts the focus back there.
    // The body is no such place: the opener has then already left the page with this render.
    const focused = document.activeElement;
    const opener = focused instanceof HTMLElement && focused !== document.body && !dialog.contains(focused) ? focused : null;
    if (!dialog.open) dialog.showModal();
    openModals.push(dialog);
    document.dispatchEvent(new Event(MODALS_CHANGED_EVENT));
    // A blocking dialog cannot rely on refusing `cancel`: a browser lets a page refuse only one
    // close request between two user activations, and Escape is none, so the second Escape in a
    // row closes the element whatever the page says. Its key press is refused before it becomes a
    // close request, and an element closed all the same is shown again at once.
    const refuseEscape = (event: KeyboardEvent) => {
      if (event.key === "Escape") event.preventDefault();
    };
    const reopen = () => {
      if (!dialog.open && dialog.isConnected) dialog.showModal();
    };
    if (blocking) {
      document.addEventListener("keydown", refuseEscape, true);
      dialog.addEventListener("close", reopen);
    }
    return () => {
      document.removeEventListener("keydown", refuseEscape, true);
      dialog.removeEventListener("close", reopen);
      openModals.splice(openModals.indexOf(dialog), 1);
      const hadFocus = dialog.contains(document.activeElement);
      if (dialog.open) dialog.close();
      document.dispatchEvent(new Event(MODALS_CHANGED_EVENT));
      if (!hadFocus && document.activeElement !== document.body) return;
      if (opener?.isConnected) {
        opener.focus({ preventScroll: true });
      } else if (returnFocus) {
        // After the render that closed the dialog, which may bring the stand-in back.
        queueMicrotask(() => {
          if (document.activeElement === document.body) returnFocus()?.focus({ preventScroll: true });
        });
      }
    };
  }, []);

  const onCancel = (event: Event) => {
    event.preventDefault();
    if (!blocking) close();
  };
  // Tab goes round the dialog's own controls: past its last one the browser would hand the
  // focus to the inert page beneath, where no key does anything.
  const onKeyDown = (event: TargetedKeyboardEvent<HTMLDialogElement>) => {
    if (event.key !== "Tab") return;
    const stops = tabStops(event.currentTarget);
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (!first || !last) return;
    const focused = document.activeElement;
    const to = event.shiftKey ? (focused === first ? last : null) : focused === last ? first : null;
    if (!to) return;
    event.preventDefault();
    to.focus();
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
      onKeyDown={onKeyDown}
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
