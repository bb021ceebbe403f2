"""Checks of the benchmark's own pixel comparison: python3 -m unittest bench/test_bench.py"""

import importlib.util
import os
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


if __name__ == "__main__":
    unittest.main()
