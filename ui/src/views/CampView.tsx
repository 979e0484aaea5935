import type { FrameProps } from "../frame/context";
import { Arrow, Sticker } from "../frame/components";
import { campNotices } from "./content";
import { GamePanel } from "./GamePanel";
import { NewsCard } from "./NewsCard";

/** The home view: hero, noticeboard and game panel. */
export function CampView({ ctx }: FrameProps) {
  const notices = campNotices(ctx.snapshot.config);
  const first = notices[0];
  return (
    <div class="camp-layout">
      <section class="camp-feed" aria-label="Camp news">
        <div class="camp-hero">
          <img
            src="./media/desk.jpg"
            alt="The Quarnelith camp, built from scrap, shipping containers and colourful market stalls"
            draggable={false}
          />
          <span class="eyebrow">WELCOME TO THE NEIGHBOURHOOD</span>
          <h1 class="k-sign">
            A LITTLE SCRAP.
            <br />
            A LOT OF POSSIBILITIES.
          </h1>
          <p>Find your people. Make a little trouble.</p>
          {first ? (
            <button type="button" class="text-button" onClick={() => ctx.openArticle(first)}>
              What's new in the camp <Arrow />
            </button>
          ) : null}
        </div>
        <div class="section-title">
          <h2 class="pixel">THE NOTICEBOARD</h2>
          <button type="button" class="text-button light" onClick={() => ctx.setView("news")}>
            All news <Arrow />
          </button>
        </div>
        {first ? (
          <div class="notice-grid">
            {notices.slice(0, 2).map((item) => (
              <NewsCard key={item.id} ctx={ctx} item={item} compact />
            ))}
          </div>
        ) : (
          <div class="empty-notices k-receipt">
            <Sticker name="newspaper-stack" size={42} />
            <span>No new notices. The camp is all yours.</span>
          </div>
        )}
      </section>
      <GamePanel ctx={ctx} />
    </div>
  );
}
