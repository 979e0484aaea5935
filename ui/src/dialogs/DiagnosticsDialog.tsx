import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

/** Rendered only while the snapshot carries an error. */
export function DiagnosticsDialog({ ctx }: FrameProps) {
  return <Modal title="WHAT WENT WRONG" close={ctx.closeDialog} wide>{null}</Modal>;
}
