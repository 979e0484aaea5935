import { useEffect, useRef } from "preact/hooks";
import { launcherActions, normalizeError, type LoginInput } from "../bridge";
import type { FrameProps } from "../frame/context";
import { KitButton, Sticker } from "../frame/components";
import { Modal } from "../frame/Modal";

const SIX_DIGITS = /^\d{6}$/;
const CODE_HINT = "Enter the six-digit code.";

/**
 * The password and the code live only in their fields: they are read when the form is sent and
 * go with the dialog's markup when it closes. Nothing here logs the form's input.
 */
export function SignInDialog({ ctx }: FrameProps) {
  const { signIn, setSignIn } = ctx;
  const code = useRef<HTMLInputElement>(null);
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  useEffect(() => {
    if (signIn.codeStep) code.current?.focus();
  }, [signIn.codeStep]);

  const submit = async (event: Event) => {
    event.preventDefault();
    if (signIn.busy) return;
    const form = event.currentTarget as HTMLFormElement;
    const password = (form.elements.namedItem("password") as HTMLInputElement | null)?.value ?? "";
    const input: LoginInput = { username: signIn.username.trim(), password };
    if (signIn.codeStep) {
      const otp = code.current?.value ?? "";
      if (!SIX_DIGITS.test(otp)) {
        setSignIn({ error: CODE_HINT });
        return;
      }
      input.otp = otp;
    }
    setSignIn({ busy: true });
    try {
      await launcherActions.login(input);
      if (open.current) ctx.closeSignIn();
      setSignIn({ username: "", busy: false });
      ctx.showToast("Signed in. Your camp is waiting.");
    } catch (failure) {
      const error = normalizeError(failure);
      if (!open.current) setSignIn({ busy: false });
      else if (error.code === "otp_required" && !signIn.codeStep) setSignIn({ codeStep: true, error: "", busy: false });
      else setSignIn({ error: error.message, busy: false });
    }
  };

  const title = ctx.derived.selectedAccount?.expired ? "WELCOME BACK." : "MAKE YOURSELF AT HOME.";
  return (
    <Modal title={title} close={ctx.closeSignIn}>
      <div class="signin">
        <Sticker name="ui-profile" size={64} />
        <p>{signIn.codeStep ? "One last thing. Enter your authenticator code." : "Sign in to keep your camp close."}</p>
      </div>
      <form onSubmit={(event) => void submit(event)}>
        <label>
          Username
          <input
            class="k-field"
            name="username"
            required
            maxLength={24}
            autoComplete="off"
            autoCapitalize="off"
            spellcheck={false}
            autoFocus={!signIn.codeStep}
            value={signIn.username}
            onInput={(event) => setSignIn({ username: event.currentTarget.value })}
          />
        </label>
        <label>
          Password
          <input class="k-field" name="password" type="password" required autoComplete="off" />
        </label>
        {signIn.codeStep ? (
          <label>
            Authenticator code
            <input
              ref={code}
              class="k-field"
              name="code"
              required
              inputMode="numeric"
              pattern="[0-9]{6}"
              maxLength={6}
              autoComplete="off"
              onInvalid={(event) => {
                // Our own line says what is wrong; the browser's bubble would cover it.
                event.preventDefault();
                setSignIn({ error: CODE_HINT });
              }}
            />
          </label>
        ) : null}
        {signIn.error ? (
          <p class="warning" role="alert">
            {signIn.error}
          </p>
        ) : null}
        <KitButton kind="go" type="submit" disabled={signIn.busy}>
          {signIn.codeStep ? "Verify and sign in" : "Sign in"}
        </KitButton>
      </form>
    </Modal>
  );
}
