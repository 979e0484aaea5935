import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

export function AccountsDialog({ ctx }: FrameProps) {
  return <Modal title="WHO'S HEADING OUT?" close={ctx.closeDialog} wide>{null}</Modal>;
}
