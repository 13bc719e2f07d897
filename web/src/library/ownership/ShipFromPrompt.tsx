// The ship-from address prompt: while drive shipping is on and the drive's context (its team,
// else the user) has no street address, asks for the address a drive would ship from if the
// other side asks for it back. Saved by itself once complete; "Skip" hides it until a reload.
import { useEffect, useRef, useState } from "react";
import {
  saveShipFromAddress,
  shipFromAddressComplete,
  shipFromAddressNeeded,
  type ShipFromAddress,
} from "../../shared/connections/actions";
import { fetchDriveShippingEnabled } from "../../shared/shipping";
import { errorText } from "../../shared/shell";
import { Button, Field, FormGrid, TextInput } from "../../shared/ui";

let skipped = false;
const SAVE_AFTER_MS = 700;

export function shipFromTexts(teamId: string | null, name: string | null) {
  const first = name?.trim().split(/\s+/)[0] || null;
  return {
    title: teamId ? "Your team's address" : "Your address",
    text: first
      ? `Where the drive ships from if ${first} asks for it back. Not ${first}'s address.`
      : "Where the drive ships from if the owner asks for it back. Not their address.",
  };
}

export function ShipFromPrompt({ userId, teamId, name }: { userId: string; teamId: string | null; name: string | null }) {
  const [needed, setNeeded] = useState(false);
  const [hidden, setHidden] = useState(skipped);
  const [a, setA] = useState<ShipFromAddress>({ street: "", city: "", state: "", zip: "" });
  const [state, setState] = useState<{ saved: boolean; error: string | null }>({ saved: false, error: null });
  const edited = useRef(false);

  useEffect(() => {
    let live = true;
    void fetchDriveShippingEnabled()
      .catch(() => false)
      .then((on) => shipFromAddressNeeded({ userId, teamId, shippingOn: on }))
      .then(
        (n) => live && setNeeded(n),
        () => live && setNeeded(false),
      );
    return () => void (live = false);
  }, [userId, teamId]);

  useEffect(() => {
    if (!edited.current || !shipFromAddressComplete(a)) return;
    const t = setTimeout(() => {
      saveShipFromAddress({ userId, teamId, address: a }).then(
        () => setState({ saved: true, error: null }),
        (e) => setState({ saved: false, error: errorText(e) || "Could not save the address." }),
      );
    }, SAVE_AFTER_MS);
    return () => clearTimeout(t);
  }, [a, userId, teamId]);

  if (!needed || hidden) return null;
  const t = shipFromTexts(teamId, name);
  const set = (k: keyof ShipFromAddress) => (e: { target: { value: string } }) => {
    edited.current = true;
    setState({ saved: false, error: null });
    setA((cur) => ({ ...cur, [k]: e.target.value }));
  };
  return (
    <section className="cu-shipfrom" data-testid="ship-from" aria-label={t.title}>
      <h3>{t.title}</h3>
      <p className="cu-hint">{t.text}</p>
      <FormGrid>
        <Field label="Street address" wide>
          <TextInput value={a.street} onChange={set("street")} autoComplete="street-address" />
        </Field>
        <Field label="City">
          <TextInput value={a.city} onChange={set("city")} />
        </Field>
        <Field label="State">
          <TextInput value={a.state} maxLength={2} onChange={set("state")} />
        </Field>
        <Field label="ZIP">
          <TextInput value={a.zip} maxLength={10} inputMode="numeric" onChange={set("zip")} />
        </Field>
      </FormGrid>
      {state.saved && (
        <p className="cu-hint" role="status">
          Saved
        </p>
      )}
      {state.error && (
        <p className="error" role="alert">
          {state.error}
        </p>
      )}
      <Button
        size="sm"
        variant="quiet"
        onClick={() => {
          skipped = true;
          setHidden(true);
        }}
      >
        Skip
      </Button>
    </section>
  );
}
