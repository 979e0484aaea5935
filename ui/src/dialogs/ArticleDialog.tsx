import type { FrameProps } from "../frame/context";
import { Modal } from "../frame/Modal";

/** One news item or the release note in full; `ctx.article` is set while it shows. */
export function ArticleDialog({ ctx }: FrameProps) {
  return <Modal title="FROM THE NOTICEBOARD" close={ctx.closeArticle} wide>{null}</Modal>;
}
