import { launcherActions } from "../bridge";
import type { FrameProps } from "../frame/context";
import { CloseGlyph, KitButton, Sticker } from "../frame/components";
import { portraitFor } from "../frame/LaunchDock";
import { Modal } from "../frame/Modal";
import type { AccountSummary } from "../types/snapshot";
import { PAGE_SIZE } from "../views/content";
import { Pager } from "./Pager";

function AccountRow({ ctx, account }: FrameProps & { account: AccountSummary }) {
  const selected = account.id === ctx.snapshot.auth.selected;
  let line = "Signed in on this device";
  if (account.expired) line = "Session expired";
  else if (selected) line = "Selected for your next game";

  let action;
  if (account.expired) {
    action = (
      <button type="button" class="text-button" onClick={() => ctx.openSignIn(account.displayName)}>
        Sign in
      </button>
    );
  } else if (selected) {
    action = (
      <button type="button" class="text-button">
        Selected
      </button>
    );
  } else {
    action = (
      <button
        type="button"
        class="text-button"
        onClick={() => void ctx.runAction(launcherActions.selectAccount(account.id))}
      >
        Use
      </button>
    );
  }

  return (
    <div class="account-row">
      <span class={selected ? "portrait active" : "portrait"}>
        <Sticker name={portraitFor(ctx, account.id)} size={44} />
      </span>
      <div>
        <strong>{account.displayName}</strong>
        <small>{line}</small>
      </div>
      {action}
      <button
        type="button"
        class="text-button remove-account"
        aria-label={`Sign out ${account.displayName}`}
        title="Sign out"
        onClick={() => {
          ctx.setAccountsPage(0);
          void ctx.runAction(launcherActions.removeAccount(account.id));
        }}
      >
        <CloseGlyph />
      </button>
    </div>
  );
}

export function AccountsDialog({ ctx }: FrameProps) {
  const accounts = ctx.snapshot.auth.accounts;
  // The page is kept as it is when the list shrinks by other means; only a removal goes back.
  const page = ctx.accountsPage;
  const rows = accounts.slice(page * PAGE_SIZE, page * PAGE_SIZE + PAGE_SIZE);
  return (
    <Modal title="WHO'S HEADING OUT?" close={ctx.closeDialog} wide>
      <p class="intro">Choose an account for the next game. Games already running stay as they are.</p>
      <div class="account-list">
        {rows.map((account) => (
          <AccountRow key={account.id} ctx={ctx} account={account} />
        ))}
      </div>
      <Pager rows={accounts.length} page={page} setPage={ctx.setAccountsPage} />
      <div class="modal-actions">
        <span class="muted">Accounts on this device</span>
        <KitButton onClick={() => ctx.openSignIn()}>
          <Sticker name="ui-profile" />
          <span>Add account</span>
        </KitButton>
      </div>
    </Modal>
  );
}
