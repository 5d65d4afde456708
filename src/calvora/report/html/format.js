"use strict";
// How values read: rounded in the page, exact (Python's repr) on hover and
// in a copy, so that a figure pasted back into Python is the same double.

const DECIBEL_COLUMNS = new Set(["snr", "snr_var", "emnr", "smnr", "snr_with_mean",
                                 "output_snr", "gain", "output_snr_with_mean",
                                 "local_snr", "local_snr_var", "local_snr_with_mean"]);

// Python's repr of a float. toExponential() gives the shortest digits that
// read back as the same double, as repr does; only the notation differs.
function pythonRepr(x) {
  if (Number.isNaN(x)) return "nan";
  if (x === Infinity) return "inf";
  if (x === -Infinity) return "-inf";
  if (x === 0) return Object.is(x, -0) ? "-0.0" : "0.0";
  const sign = x < 0 ? "-" : "";
  const [mantissa, exponentText] = Math.abs(x).toExponential().split("e");
  const exponent = Number(exponentText);
  const digits = mantissa.replace(".", "");
  if (exponent < -4 || exponent >= 16) {
    const head = digits.length > 1 ? digits[0] + "." + digits.slice(1) : digits;
    return sign + head + "e" + (exponent < 0 ? "-" : "+") + String(Math.abs(exponent)).padStart(2, "0");
  }
  if (exponent < 0) return sign + "0." + "0".repeat(-exponent - 1) + digits;
  if (digits.length <= exponent + 1) return sign + digits + "0".repeat(exponent + 1 - digits.length) + ".0";
  return sign + digits.slice(0, exponent + 1) + "." + digits.slice(exponent + 1);
}

function nonFiniteText(x) {
  return Number.isNaN(x) ? "NaN" : x > 0 ? "inf" : "-inf";
}

// The rounded text of a figure: dB to two decimals, a fraction as a
// percentage, other magnitudes to four significant digits.
function roundedText(column, x) {
  if (!Number.isFinite(x)) return nonFiniteText(x);
  if (DECIBEL_COLUMNS.has(column)) return x.toFixed(2);
  if (column.startsWith("clipped")) return (100 * x).toFixed(2) + " %";
  const size = Math.abs(x);
  if (x !== 0 && (size >= 1e6 || size < 1e-3)) return x.toExponential(3);
  return String(Number(x.toPrecision(4)));
}

function exactText(type, x) {
  return type === "float" ? pythonRepr(x) : String(x);
}
