import { useEffect, useState } from 'react';
import { invoke } from './ipc';

interface ModelEntry {
  id: string;
  label: string;
}

export function App() {
  const [models, setModels] = useState<ModelEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke<ModelEntry[]>('list_models')
      .then(setModels)
      .catch((e: unknown) => setError(String(e)));
  }, []);

  return (
    <main>
      <h1>Pennorak</h1>
      {error !== null && <p role="alert">{error}</p>}
      {models === null && error === null && <p>…</p>}
      {models !== null && (
        <ul data-testid="models">
          {models.map((m) => (
            <li key={m.id} data-model-id={m.id}>
              {m.label} <code>{m.id}</code>
            </li>
          ))}
        </ul>
      )}
    </main>
  );
}
