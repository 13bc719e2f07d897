import { useEffect, useState } from "react";
import { currentRoute, type LibraryRoute } from "./router";

/** The route of the page's hash, recomputed on every "hashchange". */
export function useRoute(): LibraryRoute {
  const [route, setRoute] = useState<LibraryRoute>(currentRoute);
  useEffect(() => {
    const h = () => setRoute(currentRoute());
    window.addEventListener("hashchange", h);
    return () => window.removeEventListener("hashchange", h);
  }, []);
  return route;
}
