// Writes a workbook whose cells are dates, times and durations with an independent
// spreadsheet writer (the npm `xlsx` package): dates given as JavaScript dates (the
// writer turns them into serial numbers of the workbook's date system) and serial
// numbers under date, time and duration formats.
// Usage: node make_dated_workbook.mjs <out-file> <xlsx | xlsb> <1900 | 1904>
import XLSX from "xlsx";

const [out, bookType, system] = process.argv.slice(2);
const date1904 = system === "1904";
const sheet = XLSX.utils.aoa_to_sheet([
  ["what", "value"],
  ["date", new Date(Date.UTC(2024, 1, 2))],
  ["datetime", new Date(Date.UTC(2024, 1, 2, 18, 30, 0))],
  ["time", 0.4375],
  ["duration", 1.25],
  ["plain", 45324],
], { cellDates: true, UTC: true });
sheet["B2"].z = "yyyy-mm-dd";
sheet["B3"].z = "yyyy-mm-dd hh:mm";
sheet["B4"].z = "hh:mm:ss";
sheet["B5"].z = "[h]:mm:ss";
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, sheet, "Dates");
wb.Workbook = { WBProps: { date1904 } };
XLSX.writeFile(wb, out, { bookType, cellDates: false });
