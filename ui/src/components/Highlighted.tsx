// Text with the matched characters marked.
export function Highlighted({ text, positions }: { text: string; positions: readonly number[] }) {
  if (positions.length === 0) return <>{text}</>;
  const marks = new Set(positions);
  const out: React.ReactNode[] = [];
  let run = '';
  let offset = 0;
  for (const ch of text) {
    if (marks.has(offset)) {
      if (run) out.push(run);
      run = '';
      out.push(<mark key={offset}>{ch}</mark>);
    } else run += ch;
    offset += ch.length;
  }
  if (run) out.push(run);
  return <>{out}</>;
}
