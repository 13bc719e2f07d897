// The shipping switch of the page, read once per page.
import { useQuery } from "@tanstack/react-query";
import { fetchDriveShippingEnabled } from "../../shared/shipping";

export function useShippingEnabled(): boolean {
  const q = useQuery({ queryKey: ["driveShippingEnabled"], queryFn: fetchDriveShippingEnabled, staleTime: Infinity, gcTime: Infinity });
  return q.data === true;
}
