// Plugs the Search view into the library's router.
import { registerView } from "../frame/views";
import { SearchView } from "./SearchView";

export function registerSearchView(): void {
  registerView("search", SearchView);
}
