// A drive snapshot for tests of the label engine.
import type { LabelDriveSnapshot } from "./formats";

export function drive(over: Partial<LabelDriveSnapshot> = {}): LabelDriveSnapshot {
  return {
    id: "d1",
    drive_crag_id: "FC00-1001",
    label: "A001 Camera originals",
    brand: "Samsung",
    model: "T7",
    capacity_gb: 2000,
    my_serial: null,
    manufacturer_serial: null,
    recovery_contact_name: "Ada Lovelace",
    recovery_contact_address: "1 Lane",
    recovery_contact_phone: "+1 555 0100",
    recovery_contact_email: "ada@example.com",
    recovery_contact_value: null,
    project_name: "Northern Lights",
    custom_text: null,
    ...over,
  };
}
