// Plugs the verification buttons into the popover's newly-connected card.
import { registerCardButton } from "../drives/slots";
import { RecheckTonightButton, VerifyManifestsButton } from "./CardButtons";

export function registerVerifyButtons(): void {
  registerCardButton(VerifyManifestsButton);
  registerCardButton(RecheckTonightButton);
}
