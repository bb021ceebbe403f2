"""Checks of the benchmark's own pixel comparison: python3 -m unittest bench/test_bench.py"""

import importlib.util
import json
import os
import tempfile
import unittest

# Loaded by path: from the repository's top, "bench" would name the folder.
_spec = importlib.util.spec_from_file_location(
    "bench_script", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.py"))
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

GREY_2x2 = bytes([0, 7, 200, 255])


def pgm16(samples, header=b"P5 2 2 65535\n"):
    return header + b"".join(bytes([v >> 8, v & 0xFF]) for v in samples)


class ParseNetpbm(unittest.TestCase):
    def test_headers_and_sample_widths(self):
        cases = [
            ("line feeds", b"P5\n2 2\n255\n" + GREY_2x2, (1, 8, GREY_2x2)),
            ("spaces", b"P5 2 2 255 " + GREY_2x2, (1, 8, GREY_2x2)),
            ("comment lines", b"P5\n# made by a tool\n2 2\n# more\n255\n" + GREY_2x2, (1, 8, GREY_2x2)),
            ("16-bit holding 8-bit values", pgm16(GREY_2x2), (1, 8, GREY_2x2)),
            ("16-bit values above 255", pgm16([0, 256, 1, 65535]),
             (1, 16, bytes([0, 0, 1, 0, 0, 1, 255, 255]))),
            ("colour", b"P6 2 2 255\n" + bytes(range(12)), (3, 8, bytes(range(12)))),
            ("sample bytes that look like white space", b"P5 2 2 255\n\n\n\n\n", (1, 8, b"\n\n\n\n")),
        ]
        for name, data, (channels, depth, samples) in cases:
            with self.subTest(name):
                raster = bench.parse_netpbm(data)
                self.assertEqual((raster.width, raster.height, raster.channels, raster.depth, raster.samples),
                                 (2, 2, channels, depth, samples))

    def test_rejects_malformed_files(self):
        cases = [
            ("ASCII form", b"P2 2 2 255\n0 7 200 255\n"),
            ("truncated header", b"P5 2 2"),
            ("no separator after the maximum", b"P5 2 2 255"),
            ("truncated samples", b"P5 2 2 255\n" + GREY_2x2[:3]),
            ("bytes after the samples", b"P5 2 2 255\n" + GREY_2x2 + b"\0"),
            ("zero width", b"P5 0 2 255\n"),
            ("maximum above 16 bits", b"P5 1 1 65536\n\0\0"),
            ("letter in a field", b"P5 2x 2 255\n" + GREY_2x2),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.assertRaises(bench.BenchError):
                    bench.parse_netpbm(data)


class CompareRasters(unittest.TestCase):
    def test_identity_by_pixels(self):
        grey = bench.parse_netpbm(b"P5 2 2 255\n" + GREY_2x2)
        cases = [
            ("same pixels, other header", b"P5\n# c\n2 2\n255\n" + GREY_2x2, True),
            ("same values in two bytes a sample", pgm16(GREY_2x2), True),
            ("grey restored as equal RGB channels", b"P6 2 2 255\n" + bytes(v for v in GREY_2x2 for _ in range(3)), True),
            ("RGB channels that are not all the grey", b"P6 2 2 255\n" + bytes([0, 0, 0, 7, 7, 7, 200, 200, 201, 255, 255, 255]), False),
            ("one sample off", b"P5 2 2 255\n" + bytes([0, 7, 200, 254]), False),
            ("transposed size", b"P5 4 1 255\n" + GREY_2x2, False),
            ("values beyond 8 bits", pgm16([0, 7, 200, 255 + 256]), False),
        ]
        for name, restored, identical in cases:
            with self.subTest(name):
                difference = bench.compare_rasters(grey, bench.parse_netpbm(restored))
                self.assertEqual(difference is None, identical, difference)


class ExpectedSizes(unittest.TestCase):
    """An own codec's coded size that differs from the table fails the run, but for the side
    files of another OpenJPEG version, which are only reported."""

    def test_faults_and_notes(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "image.ppm")
            with open(source, "wb") as f:
                f.write(b"P6 2 2 255\n" + bytes(12))
            table = {"side_files_library": {"package": "libopenjp2-7", "version": "1.0"},
                     "side_files": ["coded_Y.jpc"],
                     "sizes": {"vesk": {bench.file_digest(source): {"input": "image.ppm", "code.bin": 10,
                                                                     "coded_Y.jpc": 20}}}}
            path = os.path.join(folder, "expected.json")
            with open(path, "w") as f:
                json.dump(table, f)
            expected = bench.ExpectedSizes(path)
            cases = [
                ("sizes as pinned", "vesk", "1.0", {"code.bin": 10, "coded_Y.jpc": 20}, 0, 0),
                ("code file one byte longer", "vesk", "1.0", {"code.bin": 11, "coded_Y.jpc": 20}, 1, 0),
                ("side file differs, same library", "vesk", "1.0", {"code.bin": 10, "coded_Y.jpc": 21}, 1, 0),
                ("side file differs, other library", "vesk", "2.0", {"code.bin": 10, "coded_Y.jpc": 21}, 0, 1),
                ("code file differs, other library", "vesk", "2.0", {"code.bin": 9, "coded_Y.jpc": 20}, 1, 0),
                ("a file the table lacks", "vesk", "1.0", {"code.bin": 10, "coded_Y.jpc": 20, "x": 1}, 1, 0),
                ("input the table does not know", "tolva", "1.0", {"code.tolva": 5}, 0, 1),
            ]
            for name, codec, library, sizes, faults, notes in cases:
                with self.subTest(name):
                    expected.library_found = library
                    found = expected.compare(codec, source, sizes)
                    self.assertEqual((len(found[0]), len(found[1])), (faults, notes), found)


if __name__ == "__main__":
    unittest.main()
