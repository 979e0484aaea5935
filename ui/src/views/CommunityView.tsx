import type { FrameProps } from "../frame/context";

/** The community links, one of them featured. */
export function CommunityView(_props: FrameProps) {
  return <section class="page-section" />;
}
