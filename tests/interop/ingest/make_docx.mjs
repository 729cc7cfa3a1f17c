// Writes a Word document with an independent writer (the npm `docx` package): text
// split into runs at and between words, a tab, a line break, an empty paragraph and
// a table cell.
// Usage: node make_docx.mjs <out-file>
import { writeFileSync } from "node:fs";
import { Document, Packer, Paragraph, Tab, Table, TableCell, TableRow, TextRun } from "docx";

const [out] = process.argv.slice(2);
const doc = new Document({
  sections: [{
    children: [
      new Paragraph({ children: [new TextRun("Der Kühl"), new TextRun("turm"), new TextRun(" tower."),
                                 new TextRun({ text: " Ölverbrauch", bold: true }), new TextRun(" steigt ")] }),
      new Paragraph({ children: [new TextRun({ children: ["Name", new Tab(), "Wert"] }),
                                 new TextRun({ text: "zweite Zeile", break: 1 })] }),
      new Paragraph({ children: [] }),
      new Table({ rows: [new TableRow({ children: [
        new TableCell({ children: [new Paragraph("Zelle eins")] }),
        new TableCell({ children: [new Paragraph({ children: [new TextRun("Zelle "), new TextRun("zwei")] })] }),
      ] })] }),
    ],
  }],
});
writeFileSync(out, await Packer.toBuffer(doc));
