import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

export function NotificationsDialog({ ctx }: FrameProps) {
  return <Modal title="WORD AROUND CAMP" close={ctx.closeDialog} wide>{null}</Modal>;
}
