// Opens the Setting dialog with the stored connection status. In the desktop the status is read once
// when the dialog opens; in Browser preview the dialog opens without one and every action is off.
// When the desktop cannot read it, the dialog opens with the error and without a status (a status
// held from earlier may be stale), so it has nothing to save until an answer of the native side
// brings the stored settings back.

import { useEffect, useState } from "react";
import { isDesktop } from "../bridge";
import { errorMessage } from "../errors/errorMessage";
import { getApiStatus, type ApiStatus } from "./api";
import { ConnectionDialog } from "./ConnectionDialog";

export function SettingsHost(props: {
  status: ApiStatus | null;
  onStatus: (status: ApiStatus) => void;
  close: () => void;
}) {
  const [loaded, setLoaded] = useState(!isDesktop);
  const [loadError, setLoadError] = useState("");
  const [loadFailed, setLoadFailed] = useState(false);
  const { onStatus } = props;

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    getApiStatus()
      .then((status) => {
        if (!live) return;
        onStatus(status);
        setLoaded(true);
      })
      .catch((failure) => {
        if (!live) return;
        setLoadError(errorMessage(failure));
        setLoadFailed(true);
        setLoaded(true);
      });
    return () => {
      live = false;
    };
  }, [onStatus]);

  if (!loaded) return null;
  return (
    <ConnectionDialog
      status={loadFailed ? null : props.status}
      changed={(next) => {
        setLoadFailed(false);
        onStatus(next);
      }}
      close={props.close}
      initialError={loadError}
    />
  );
}
