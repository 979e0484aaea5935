import { useCallback, useEffect, useState } from "preact/hooks";
import { getDriver, normalizeError, type PreviewHandle, type PreviewScenario } from "../bridge";
import { isInsideProgram } from "../bridge/shell";
import { useLauncherSnapshot } from "../store/snapshotStore";
import { FatalError } from "./ErrorBoundary";
import { LauncherView } from "./LauncherView";

export function AppRoot() {
  const { snapshot, primaryAction } = useLauncherSnapshot();
  const [preview, setPreview] = useState<PreviewHandle | null>(null);
  const [viewKey, setViewKey] = useState(0);
  const [broken, setBroken] = useState(false);

  useEffect(() => {
    getDriver()
      .then((driver) => setPreview(driver.preview ?? null))
      .catch((failure) => {
        console.error("[launcher] driver unavailable", normalizeError(failure));
        // Inside the program a missing bridge is a fault to show, not an empty page to wait on.
        if (isInsideProgram()) setBroken(true);
      });
  }, []);

  const choosePreview = useCallback(
    (key: PreviewScenario) => {
      setViewKey((k) => k + 1);
      preview?.setScenario(key);
    },
    [preview],
  );

  if (broken) return <FatalError />;
  if (!snapshot) return null;
  return (
    <LauncherView
      key={viewKey}
      snapshot={snapshot}
      primaryAction={primaryAction}
      preview={preview}
      choosePreview={choosePreview}
    />
  );
}
