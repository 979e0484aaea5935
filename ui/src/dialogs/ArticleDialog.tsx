import type { FrameProps } from "../frame/context";
import { Arrow } from "../frame/components";
import { Modal } from "../frame/Modal";
import { allowedPicture } from "../views/content";
import { openLink } from "../views/links";
import { NewsMeta, NewsPicture } from "../views/NewsCard";

/** One news item or the release note in full; `ctx.article` is set while it shows. */
export function ArticleDialog({ ctx }: FrameProps) {
  const article = ctx.article;
  if (!article) return null;
  const picture = allowedPicture(article.image);
  return (
    <Modal title="FROM THE NOTICEBOARD" close={ctx.closeArticle} wide>
      <article class="article">
        {picture ? <NewsPicture className="article-picture" src={picture} /> : null}
        <NewsMeta item={article} />
        <h3 class="article-title">{article.title}</h3>
        {article.body.map((paragraph, index) => (
          <p key={index}>{paragraph}</p>
        ))}
        {article.url ? (
          <div class="modal-actions">
            <button type="button" class="text-button" onClick={() => openLink(ctx, article.url!)}>
              Read on the website <Arrow />
            </button>
          </div>
        ) : null}
      </article>
    </Modal>
  );
}
