use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use FindBin;

# The batch frames' byte logic (src/frame.cpp) on its own, compiled into
# the fuzz target's own driver: the reader against a reference reader
# written from the format's rules, cuts at every max, the writer giving
# back every valid payload byte for byte, location stripping, on the fuzz
# seeds and a fixed series of generated payloads (whole, cut at every
# byte, with a byte changed or added), with ASan and UBSan where the
# compiler has them (every read is then checked against a buffer of the
# input's exact size).
plan skip_all => 'compiles and runs C++ programs, which valgrind would follow'
    if $ENV{PROCPOOL_VALGRIND};

# The compiler and the driver run without the sanitizer runtime that
# tools/asan.sh preloads into the tests: the driver links its own.
delete local @ENV{qw(LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS)};

my $dist = "$FindBin::Bin/..";
my $cxx = $ENV{PROCPOOL_CXX} || 'g++';
my $dir = tempdir(CLEANUP => 1);
my $bin = "$dir/frame_fuzz";
my @cmd = ($cxx, '-std=c++17', '-O1', '-g', '-Wall', '-Wextra', '-DFRAME_FUZZ_MAIN', "-I$dist/src",
           '-o', $bin, "$dist/fuzz/frame_fuzz.cpp", "$dist/src/frame.cpp");
my $built;
for my $san (['-fsanitize=address,undefined', '-fno-sanitize-recover=undefined'], []) {
    last if $built = system("@cmd @$san >$dir/build.log 2>&1") == 0;
}
ok($built, 'the driver builds') or diag(`cat $dir/build.log`);
SKIP: {
    skip 'no driver', 2 unless $built;
    my @seeds = glob "$dist/fuzz/frame_seeds/*";
    ok(@seeds, 'the fuzz seeds are there');
    my $out = `ASAN_OPTIONS=detect_leaks=0 $bin @seeds 2>&1`;
    is($?, 0, 'every check passes') or diag($out);
}

done_testing;
