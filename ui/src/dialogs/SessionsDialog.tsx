import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

export function SessionsDialog({ ctx }: FrameProps) {
  return <Modal title="OUT ON THE STREETS" close={ctx.closeDialog} wide>{null}</Modal>;
}
