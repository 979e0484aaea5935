import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

export function SignInDialog({ ctx }: FrameProps) {
  const title = ctx.derived.selectedAccount?.expired ? "WELCOME BACK." : "MAKE YOURSELF AT HOME.";
  return <Modal title={title} close={ctx.closeSignIn}>{null}</Modal>;
}
