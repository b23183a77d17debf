// The worker that colours the code views off the page's main thread (colour-engine.ts). Built
// from here with the page's aliases (vite.shared.ts): the page's regular-expression engine, and
// no grammar of its own (the page sends the grammars it needs).
import { ColourEngine, type EngineAnswer, type EngineRequest } from './colour-engine';

const scope = self as unknown as {
  postMessage: (answer: EngineAnswer, transfer: Transferable[]) => void;
  onmessage: ((event: MessageEvent<EngineRequest>) => void) | null;
};
// The tokens' numbers are handed over, not copied.
const engine = new ColourEngine((answer) => scope.postMessage(answer, 'tokens' in answer ? [answer.tokens.data.buffer] : []));
scope.onmessage = (event) => engine.receive(event.data);
