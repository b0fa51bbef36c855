// gray-matter keeps the original text as a Buffer, which it never reads back
// here; the engine has no Buffer.
export const Buffer = { from: (s) => String(s), isBuffer: () => false };
