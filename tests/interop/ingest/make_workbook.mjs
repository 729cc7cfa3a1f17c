// Writes a workbook with an independent spreadsheet writer: two sheets holding text,
// whole and fractional numbers, booleans, a date, an error and blank cells.
// Usage: node make_workbook.mjs <out-file> <book-type: xlsb | xlsx | biff8 | ods> [sst]
// ("sst" keeps the text in a shared-string table instead of in the cells).
import XLSX from "xlsx";

const [out, bookType, sst] = process.argv.slice(2);
const wb = XLSX.utils.book_new();

const first = XLSX.utils.aoa_to_sheet([
  ["name", "count", "ratio", "ok"],
  ["alpha", 1, 0.5, true],
  ["beta", -70000, 1234567.25, false],
  ["γάμμα ünïcode", 1e15, -0.001, null],
]);
// A date cell with a date format, and an error cell.
first["E1"] = { t: "s", v: "when" };
first["E2"] = { t: "n", v: 45000.5, z: "yyyy-mm-dd hh:mm" };
first["E3"] = { t: "e", v: 0x07 };  // #DIV/0!
first["!ref"] = "A1:E4";
XLSX.utils.book_append_sheet(wb, first, "Data");

const second = XLSX.utils.aoa_to_sheet([[], [null, "x", null, 3]]);
XLSX.utils.book_append_sheet(wb, second, "Sparse");

// freexl reads no xls whose Workbook stream is under 4096 bytes (held in the compound
// file's mini stream): an xls gets a third sheet of numbers that makes it longer.
if (bookType === "biff8") {
  const rows = [];
  for (let i = 0; i < 300; ++i) rows.push([i + 0.5]);
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), "Padding");
}

XLSX.writeFile(wb, out, { bookType, bookSST: sst === "sst", cellDates: false });
