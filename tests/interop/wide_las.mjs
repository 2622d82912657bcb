// LAS 1.2 files of records far longer than their point format (0-3): the bytes past the format's own are
// extra bytes, some constant, some drifting and the rest random, as a hostile or unusual file has them.
// The header's bounds hold the points, or with `missBounds` a 1 m box that misses them.
export function wideLas(format, recordLength, count, { missBounds = false, seed = 29839 } = {}) {
  const base = { 0: 20, 1: 28, 2: 26, 3: 34 }[format];
  const header = 227;
  const buf = Buffer.alloc(header + count * recordLength);
  const dv = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  buf.write('LASF', 0, 'latin1');
  buf[24] = 1;
  buf[25] = 2;
  buf.write('zavo interop', 26, 'latin1');
  dv.setUint16(94, header, true);
  dv.setUint32(96, header, true);
  dv.setUint8(104, format);
  dv.setUint16(105, recordLength, true);
  dv.setUint32(107, count, true);
  dv.setUint32(111, count, true);
  for (let k = 0; k < 3; k++) dv.setFloat64(131 + 8 * k, 0.01, true);
  dv.setFloat64(155, 500000, true);
  dv.setFloat64(163, 4640000, true);
  let state = seed >>> 0;
  const rnd = (n) => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return (state >>> 8) % n;
  };
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < count; i++) {
    const at = header + i * recordLength;
    const xyz = [rnd(100000), rnd(100000), rnd(10000)];
    xyz.forEach((v, k) => {
      dv.setInt32(at + 4 * k, v, true);
      min[k] = Math.min(min[k], v);
      max[k] = Math.max(max[k], v);
    });
    dv.setUint16(at + 12, rnd(65536), true);
    buf[at + 14] = 0x09;
    buf[at + 15] = 2;
    if (format === 1 || format === 3) dv.setFloat64(at + 20, 1000 + i * 0.001, true);
    if (format >= 2) for (let k = 0; k < 3; k++) dv.setUint16(at + (format === 3 ? 28 : 20) + 2 * k, rnd(65536), true);
    for (let b = base; b < recordLength; b++) {
      const kind = b % 3;
      buf[at + b] = kind === 0 ? 7 : kind === 1 ? (i >> 3) + b : rnd(256);
    }
  }
  const bounds = missBounds
    ? [500001, 500000, 4640001, 4640000, 1, 0]
    : [max[0] * 0.01 + 500000, min[0] * 0.01 + 500000, max[1] * 0.01 + 4640000, min[1] * 0.01 + 4640000,
       max[2] * 0.01, min[2] * 0.01];
  bounds.forEach((v, k) => dv.setFloat64(179 + 8 * k, v, true));
  return buf;
}
