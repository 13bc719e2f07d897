// Whether drive shipping is on, as the notices ask it ("Ship it back" on a return request). The
// shipping feature registers its switch; until then shipping counts as off.
let reader: () => Promise<boolean> = async () => false;

export function registerShippingSwitch(read: () => Promise<boolean>): void {
  reader = read;
}

/** The switch's value; a failing read counts as off. */
export const shippingSwitch = (): Promise<boolean> =>
  reader().then(
    (v) => v === true,
    () => false,
  );
