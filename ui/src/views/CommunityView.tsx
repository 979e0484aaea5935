import type { FrameProps } from "../frame/context";
import { KitButton, Sticker } from "../frame/components";
import { linkIcon } from "./content";
import { PageHeading } from "./PageHeading";
import { openLink } from "./links";

/** The community links, the `discord` one featured. */
export function CommunityView({ ctx }: FrameProps) {
  const links = ctx.snapshot.config?.links ?? [];
  const featured = links.find((link) => link.id === "discord");
  const others = links.filter((link) => link.id !== "discord");
  return (
    <section class="page-section" aria-labelledby="community-heading">
      <PageHeading id="community-heading" eyebrow="BETTER WITH BAD COMPANY" title="PULL UP A CRATE." sticker="tin-can-phone" size={60} />
      <div class="community-grid">
        <div class="k-chalk community-feature">
          <Sticker name="campfire" size={100} />
          <h3 class="k-sign k-sign--24">ROOM BY THE FIRE</h3>
          <p>Find a crew, show off your camp, or argue about the value of a perfectly good can.</p>
          {featured ? (
            <KitButton kind="go" onClick={() => openLink(ctx, featured.url)}>
              <Sticker name="ui-chat" />
              <span>Join the conversation</span>
            </KitButton>
          ) : null}
        </div>
        {others.length > 0 ? (
          <div class="community-links">
            {others.map((link) => (
              <button
                key={link.id}
                type="button"
                class="community-link k-cardboard"
                onClick={() => openLink(ctx, link.url)}
              >
                <Sticker name={linkIcon(link.id)} size={40} />
                <span>
                  {link.label}
                  {link.detail ? <small>{link.detail}</small> : null}
                </span>
                <span aria-hidden="true">↗</span>
              </button>
            ))}
          </div>
        ) : null}
      </div>
    </section>
  );
}
