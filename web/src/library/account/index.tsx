// The library's account views: the two-factor step in the middle of the window.
import { TwoFactorView } from "../../shared/account/TwoFactorView";
import "../../shared/account/account.css";
import { registerFactorView } from "../frame/views";

function LibraryFactorView({ email }: { email: string | null }) {
  return (
    <div className="lib-factor" data-testid="library-two-factor">
      <TwoFactorView email={email} />
    </div>
  );
}

export function registerAccountViews(): void {
  registerFactorView(LibraryFactorView);
}
