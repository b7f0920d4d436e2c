// Harlow: a prediction with streamed tokens and events, then a retrieval over an uploaded
// document, on small stand-in model files written for the occasion.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const DOCUMENT = `The harbour opens at six and closes at dusk.
Ferries to the island leave every hour from pier two.
Fishing boats unload their catch at the north quay before dawn.
The lighthouse on the point was built in 1870 and still works.`;

export async function run({ root }) {
  const { Harlow, SamplingOutputType } = createRequire(import.meta.url)(join(root, 'harlow-addon', 'index.js'));
  const dir = mkdtempSync(join(tmpdir(), 'harlow-demo-'));
  try {
    const model = join(dir, 'model.json');
    writeFileSync(model, JSON.stringify({ harlow_standin_model: 1, kind: 'main', family: 'demo',
      reply: 'Ferries leave every hour from pier two.', metadata: { 'general.name': 'demo model' } }));
    const embedder = join(dir, 'embedder.json');
    writeFileSync(embedder, JSON.stringify({ harlow_standin_model: 1, kind: 'embedding', dim: 128 }));

    const harlow = new Harlow(1);
    const steps = [];
    const loaded = harlow.loadModelWithConfig(model, { n_ctx: 4096, n_batch: 8 }, (p) => steps.push(p));
    console.log(`load:            ${JSON.stringify(loaded)} with progress ${steps.join(', ')}`);
    console.log(`model name:      ${harlow.queryModelMetadata('general.name')}`);
    console.log(`context:         ${JSON.stringify(harlow.getRuntimeLoadInfo())}`);

    const prompt = 'When do ferries leave?';
    let text = '';
    const events = [];
    const [result, stats] = await harlow.predict({ prompt },
      { version: 2, n_predict: 64, sampling: { temp: 0.7, topK: 40 } }, { request_id: 'demo-1' },
      (output) => {
        if (output.text_to_send) text += output.text_to_send;
        if (output.type === SamplingOutputType.EOS_TOKEN) text += ' <eos>';
      },
      (type, payload) => events.push(`${type}:${JSON.stringify(payload)}`));
    console.log(`prompt:          ${prompt} (${harlow.countTokens(prompt)} tokens)`);
    console.log(`streamed reply:  ${text}`);
    console.log(`events:          ${events.join(' ')}`);
    console.log(`result, stats:   ${JSON.stringify(result)} ${JSON.stringify(stats)}`);

    harlow.loadEmbeddingModel({ model_path: embedder }, () => {});
    const [, sessionId] = harlow.newRetrievalSession(join(dir, 'sessions'), 'harbour notes');
    const [uploaded, handle] = await harlow.uploadDoc({ doc_id: 'harbour', text: DOCUMENT },
      { parse_by: 'line' }, (message, value) => console.log(`upload:          ${message} (${value})`));
    console.log(`uploaded:        ${JSON.stringify(uploaded)} ${JSON.stringify(handle)} in session ${sessionId}`);
    const query = 'when does the ferry to the island leave';
    const [found, { retrievals }] = harlow.retrieve(query, { max_num_results: 2, k_nearest_neighbors: 1 });
    console.log(`retrieve:        "${query}" -> ${JSON.stringify(found)}`);
    for (const hit of retrievals) {
      console.log(`  ${hit.affinity_score.toFixed(3)} ${hit.cited_text.source_id}#${hit.chunk_idx} ` +
        `line ${hit.cited_text.start_line_number}: ${hit.cited_text.text}`);
    }
    const [, sessions] = Harlow.listRetrievalSessionsInPath(join(dir, 'sessions'));
    console.log(`sessions:        ${sessions.map((s) => `${s.session_name} (${Object.keys(s.processed_docs).length} document)`).join(', ')}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
