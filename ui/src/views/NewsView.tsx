import type { FrameProps } from "../frame/context";

/** The news list with its tag filter. */
export function NewsView(_props: FrameProps) {
  return <section class="page-section" />;
}
