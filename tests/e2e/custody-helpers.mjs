// What the custody browser tests share: a call to the stand-in as a signed-in user.

/** `method path` with `body` as the user of token `tok`; answers the parsed body, throws on a failure status. */
export async function asUser(hosted, tok, method, path, body) {
  const res = await fetch(hosted.url + path, {
    method,
    headers: { apikey: hosted.anonKey, Authorization: `Bearer ${tok.access_token}`, "Content-Type": "application/json", Prefer: "return=representation" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
