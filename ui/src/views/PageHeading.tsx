import { Sticker } from "../frame/components";

/** The head of the news, community and settings views: eyebrow, lettering, sticker. */
export function PageHeading({ id, eyebrow, title, sticker, size }: { id: string; eyebrow: string; title: string; sticker: string; size: number }) {
  return (
    <div class="page-heading">
      <div>
        <span class="eyebrow">{eyebrow}</span>
        <h2 class="k-sign k-sign--32" id={id}>
          {title}
        </h2>
      </div>
      <Sticker name={sticker} size={size} />
    </div>
  );
}
