// The password rules of a new account and the strength meter's colour.
export interface PasswordRule {
  text: string;
  test: (p: string) => boolean;
}

export const passwordRules: readonly PasswordRule[] = [
  { text: "At least 12 characters", test: (p) => p.length >= 12 },
  { text: "One uppercase letter (A–Z)", test: (p) => /[A-Z]/.test(p) },
  { text: "One lowercase letter (a–z)", test: (p) => /[a-z]/.test(p) },
  { text: "One number (0–9)", test: (p) => /[0-9]/.test(p) },
  { text: "One special character (!@#$…)", test: (p) => /[^A-Za-z0-9]/.test(p) },
];

export function passwordStrength(p: string): number {
  return passwordRules.filter((r) => r.test(p)).length;
}

const COLOURS = ["#ef4444", "#ef4444", "#f97316", "#fbbf24", "#60a5fa", "#34d399"];
export function strengthColour(strength: number): string {
  return COLOURS[Math.max(0, Math.min(5, strength))];
}
