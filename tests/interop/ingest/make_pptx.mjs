// Writes a presentation with an independent writer (the npm `pptxgenjs` package): a
// slide whose text is split into runs at and between words, with a line break, and
// a second slide of two paragraphs.
// Usage: node make_pptx.mjs <out-file>
import pptxgen from "pptxgenjs";

const [out] = process.argv.slice(2);
const pres = new pptxgen();
const first = pres.addSlide();
first.addText([
  { text: "Der Kühl" },
  { text: "turm" },
  { text: " tower." },
  { text: " Ölverbrauch", options: { bold: true } },
  { text: " steigt", options: { breakLine: true } },
  { text: "zweite Zeile" },
], { x: 1, y: 1, w: 8, h: 2 });
const second = pres.addSlide();
second.addText([{ text: "Titel", options: { breakLine: true } }, { text: "Text " }, { text: "mit Lücke" }],
               { x: 1, y: 1, w: 8, h: 2 });
await pres.writeFile({ fileName: out });
