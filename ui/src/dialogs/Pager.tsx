import { PAGE_SIZE, pageCount } from "../views/content";

/** Previous / "{page} / {pages}" / Next, shown only when the rows fill more than one page. */
export function Pager({ rows, page, setPage }: { rows: number; page: number; setPage: (page: number) => void }) {
  if (rows <= PAGE_SIZE) return null;
  const pages = pageCount(rows);
  return (
    <div class="pagination" role="group" aria-label="Pages">
      <button type="button" class="text-button" disabled={page <= 0} onClick={() => setPage(page - 1)}>
        Previous
      </button>
      <span aria-live="polite">{`${page + 1} / ${pages}`}</span>
      <button type="button" class="text-button" disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
        Next
      </button>
    </div>
  );
}
