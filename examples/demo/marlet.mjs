// libmarlet inside a real SQLite connection (the sqlite3 shell): store a few vectors with their
// norms and rank them by cosine similarity to a query.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

function blob(values) {
  return `x'${Buffer.from(new Float32Array(values).buffer).toString('hex')}'`;
}

export async function run({ buildDir }) {
  const extension = join(buildDir, 'marlet', 'libmarlet.so');
  const documents = {
    'cats purr': [0.9, 0.1, 0.0, 0.2],
    'dogs bark': [0.7, 0.6, 0.1, 0.0],
    'stock prices fell': [0.0, 0.1, 0.95, 0.3],
    'kittens nap': [0.85, 0.05, 0.05, 0.3],
  };
  const query = [1.0, 0.0, 0.0, 0.25];
  const inserts = Object.entries(documents)
    .map(([text, v]) => `INSERT INTO docs VALUES ('${text}', vec_create_f32_l2_norm(${blob(v)}));`)
    .join('\n');
  const sql = `
    CREATE TABLE docs(text TEXT, v BLOB);
    ${inserts}
    SELECT text, printf('%.4f', vec_f32_cosine_similarity(v, vec_create_f32_l2_norm(${blob(query)}))) AS score
      FROM docs ORDER BY score DESC;`;
  const out = execFileSync('sqlite3', ['-batch', ':memory:', `.load ${extension}`, sql], {
    encoding: 'utf8',
  });
  console.log(`loaded ${extension} into sqlite3; query [${query.join(', ')}] ranks:`);
  for (const line of out.trim().split('\n')) {
    const [text, score] = line.split('|');
    console.log(`  ${score}  ${text}`);
  }
}
