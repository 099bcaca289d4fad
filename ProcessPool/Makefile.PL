# The oldest perl the module is built and tested on (tools/perls.sh).
# It comes with ExtUtils::MakeMaker 7.44, which knows every key used
# below: no fallbacks for older MakeMakers are needed.
use 5.032;
use strict;
use warnings;
use ExtUtils::MakeMaker;
use Config;
use File::Temp ();

# Linux only: the module is built on epoll, eventfd and /proc.  A
# Makefile.PL that says "OS unsupported" and writes no Makefile is what
# CPAN clients and testers' reporters take as "not for this system" (an
# NA report) rather than as a failure.
if ($^O ne 'linux') {
    print STDERR "OS unsupported: Brindlecove::ProcessPool needs Linux "
               . "(epoll, eventfd, /proc); this is $^O.\n";
    exit 0;
}

# The module is C++17: the xsubpp glue and every source go through one
# C++ compiler, $CXX, else $PROCPOOL_CXX (the name tools/ used first),
# else g++.  Without one that compiles C++17 there is nothing to build:
# say so and write no Makefile, the toolchain's way of declining to
# install for a missing prerequisite.
my $cxx = $ENV{CXX} || $ENV{PROCPOOL_CXX} || 'g++';
my $cxx_error = cxx17_error($cxx);
if (defined $cxx_error) {
    print STDERR "a C++17 compiler is needed: set CXX (for example CXX=g++ or CXX=clang++).\n"
               . "'$cxx' did not build a small C++17 program"
               . ($cxx_error eq '' ? ".\n" : ":\n$cxx_error");
    exit 0;
}
print "C++ compiler: $cxx (C++17)\n";

my @sources = qw(convert pool worker fdio kvcodec kvglue frame frameglue notify boot);

WriteMakefile(
    NAME          => 'Brindlecove::ProcessPool',
    VERSION_FROM  => 'lib/Brindlecove/ProcessPool.pm',
    ABSTRACT_FROM => 'lib/Brindlecove/ProcessPool.pm',
    AUTHOR        => 'Brindlecove::ProcessPool developers',
    LICENSE       => 'perl',
    MIN_PERL_VERSION => '5.032',
    CC            => $cxx,
    LD            => $cxx,
    CCFLAGS       => "$Config{ccflags} -std=c++17 -Wall -Wextra "
                     . ($ENV{PROCPOOL_EXTRA_CFLAGS} || ''),
    LDDLFLAGS     => "$Config{lddlflags} -Wl,-z,now " . ($ENV{PROCPOOL_EXTRA_LDFLAGS} || ''),
    OPTIMIZE      => $ENV{PROCPOOL_OPTIMIZE} || '-O2 -g',
    INC           => '-I. -Isrc',
    XSOPT         => '-noversioncheck',
    OBJECT        => join(' ', 'ProcessPool$(OBJ_EXT)', map { "src/$_\$(OBJ_EXT)" } @sources),
    depend        => {
        map({ ("src/$_\$(OBJ_EXT)" => 'src/procpool.h src/host.h src/kvcodec.h src/frame.h ppport.h') } @sources),
        'ProcessPool$(OBJ_EXT)' => 'src/procpool.h src/host.h ppport.h',
    },
    clean         => { FILES => 'src/*$(OBJ_EXT) fuzz/kv_fuzz fuzz/frame_fuzz' },
    # installed with its section-1 manual page, made from its POD
    EXE_FILES     => ['script/ppmap'],
    test          => { TESTS => 't/*.t' },
    # build-* copies (sanitizer builds) carry a Makefile.PL of their own:
    # they are not sub-distributions of this one.
    DIR           => [],

    # Modules that ship with perl are listed too: the list says what the
    # code loads (t/010_distribution.t holds it to the use and require
    # lines of lib/, script/, src/ and t/).
    CONFIGURE_REQUIRES => {
        'ExtUtils::MakeMaker' => '6.68',    # TEST_REQUIRES, CONFIGURE_REQUIRES, META_MERGE
        'File::Temp'          => '0',       # the C++17 check above
    },
    PREREQ_PM     => {
        'Carp'         => '0',
        'Config'       => '0',
        'Digest::MD5'  => '0',
        'Digest::SHA'  => '0',              # ppmap -t sha256
        'Errno'        => '0',
        'Exporter'     => '5.57',           # use Exporter 'import'
        'Fcntl'        => '0',
        'File::Temp'   => '0',
        'Getopt::Long' => '2.36',           # GetOptionsFromArray
        'POSIX'        => '0',
        'Pod::Text'    => '0',              # ppmap --help
        'Scalar::Util' => '0',
        'Storable'     => '0',              # loaded by the frames' native code
        'Time::HiRes'  => '0',
        'XSLoader'     => '0',
    },
    TEST_REQUIRES => {
        'B'                  => '0',
        'CPAN::Meta'         => '0',
        'Cwd'                => '0',
        'Data::Dumper'       => '0',
        'DynaLoader'         => '0',
        'Encode'             => '0',
        'ExtUtils::Manifest' => '0',
        'File::Basename'     => '0',
        'File::Find'         => '0',
        'FindBin'            => '0',
        'Hash::Util'         => '0',
        'IO::Handle'         => '0',
        'IO::Select'         => '0',
        'IO::Socket::INET'   => '0',
        'Test::More'         => '0.98',     # subtest with done_testing
        'Tie::Array'         => '0',
        'Tie::Hash'          => '0',
        'Tie::Scalar'        => '0',
    },
    # The merged metadata keeps to the first format MakeMaker knows (it
    # converts it): runtime recommendations only, resources as addresses.
    META_MERGE    => {
        # the prerequisites do not depend on what Makefile.PL finds
        dynamic_config => 0,
        resources      => {
            repository => 'https://git.brindlecove.example/processpool.git',
            homepage   => 'https://git.brindlecove.example/processpool',
            bugtracker => 'https://git.brindlecove.example/processpool/issues',
            license    => 'http://dev.perl.org/licenses/',
        },
        # submit_p loads Mojo::Promise and Mojo::IOLoop when called; the
        # POD's recipes drive the service in IO::Async and AnyEvent (t/771
        # runs them where these are installed)
        recommends     => {
            'AnyEvent'    => '0',
            'Future'      => '0',
            'IO::Async'   => '0',
            'Mojolicious' => '7.54',
        },
        # epoll, eventfd and /proc; Makefile.PL declines elsewhere
        x_supported_os => ['linux'],
        # the service's parts are its own, documented in its POD: not
        # modules of their own for an index
        no_index       => {
            directory => [qw(bench fuzz)],
            package   => [ map { "Brindlecove::ProcessPool::Workers::$_" }
                           qw(Batch FileRange Lines Mojo Notifier Options Protocol Records
                              Registry Retry Slot Worker) ],
        },
    },
);

# Undef when $cxx compiles and links a small C++17 program; else the
# compiler's output (possibly empty).
sub cxx17_error {
    my ($cxx) = @_;
    my $dir = File::Temp::tempdir('procpool-cxx-XXXXXX', TMPDIR => 1, CLEANUP => 1);
    open my $fh, '>', "$dir/try.cpp" or die "$dir/try.cpp: $!\n";
    print $fh <<'CPP';
#include <optional>
#include <string_view>
#include <utility>
template <typename T> constexpr int width() {
    if constexpr (sizeof(T) > 1) return 2; else return 1;
}
int main() {
    std::string_view s = "c++17";
    auto [a, b] = std::pair<int, int>(width<char>(), width<long>());
    std::optional<std::size_t> n = s.size();
    return a == 1 && b == 2 && *n == 5 ? 0 : 1;
}
CPP
    close $fh or die "$dir/try.cpp: $!\n";
    my $rc = system("$cxx -std=c++17 -o '$dir/try' '$dir/try.cpp' > '$dir/out' 2>&1");
    return undef if $rc == 0 && -x "$dir/try";
    open my $out, '<', "$dir/out" or return '';
    my @lines = <$out>;
    splice @lines, 10, @lines - 10, "...\n" if @lines > 11;
    return join '', @lines;
}

package MY;

# MakeMaker's suffix rules leave objects in the current folder; the C++
# sources live in src/, so name the object beside its source.
sub c_o {
    my $self = shift;
    my $rules = $self->SUPER::c_o(@_);
    $rules =~ s/(\$\*\.cpp)\n/$1 -o \$\@\n/;
    # xsubpp's ProcessPool.c is C++: said so, not left to the compiler
    # (clang calls taking a .c file for C++ deprecated).  Its boot
    # prototype says extern "C" twice, which clang warns of.
    my $clang = `$self->{CC} --version 2>/dev/null` =~ /clang/;
    my $c_flags = '-x c++' . ($clang ? ' -Wno-duplicate-decl-specifier' : '');
    $rules =~ s/ (\$\*\.c)\n/ $c_flags $1\n/;
    return $rules;
}

# "make fuzz" builds a libFuzzer target and runs it for FUZZ_SECONDS
# (default 60): FUZZ_TARGET=kv (the codec, the default), frame (the batch
# frames) or all (both, half the time each), as fuzz/run.sh takes it.
sub postamble {
    return <<'MAKE';
FUZZ_SECONDS = 60
FUZZ_TARGET = kv

fuzz :
	FUZZ_TARGET=$(FUZZ_TARGET) sh fuzz/run.sh $(FUZZ_SECONDS)

.PHONY : fuzz
MAKE
}
