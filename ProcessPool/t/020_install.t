# What "make install" puts in place, staged under a scratch folder
# (DESTDIR): the module, the ppmap command with its perl fixed, and
# ppmap's section-1 manual page; the staged ppmap maps records with
# nothing but the staged library on its path.
use strict;
use warnings;
use Test::More;
use Config;
use Cwd ();
use File::Find ();
use File::Temp ();
use FindBin ();

my $dist = Cwd::abs_path("$FindBin::Bin/..");
chdir $dist or die "$dist: $!";
plan skip_all => 'needs the Makefile that Makefile.PL writes' unless -f 'Makefile';
my $make = $Config{make} || 'make';
plan skip_all => "needs $make" if system("$make -v >/dev/null 2>&1") != 0;

my $stage = File::Temp::tempdir(CLEANUP => 1);
# pure_install: the files only, not perllocal.pod's record of them
my $log = `$make pure_install DESTDIR=$stage 2>&1`;
is($?, 0, 'make pure_install into a scratch folder') or diag($log);

my %found;
File::Find::find(sub {
    return unless -f;
    (my $rel = $File::Find::name) =~ s/^\Q$stage\E//;
    $found{ppmap} = $File::Find::name if $_ eq 'ppmap' && -x _;
    $found{man} = $File::Find::name if /^ppmap\.1/;
    $found{so} = $File::Find::name if $rel =~ m{/auto/Brindlecove/ProcessPool/ProcessPool\.\Q$Config{dlext}\E\z};
    $found{pm} = $File::Find::name if $rel =~ m{/Brindlecove/ProcessPool/Workers\.pm\z};
}, $stage);

ok($found{$_}, "installs $_") or diag(join "\n", sort keys %found) for qw(ppmap man so pm);
SKIP: {
    skip 'nothing installed', 4 unless $found{ppmap} && $found{so} && $found{pm};
    open my $fh, '<', $found{ppmap} or die "$found{ppmap}: $!";
    my $shebang = <$fh>;
    like($shebang, qr/^#!\S*perl/, 'ppmap starts with a perl of its own') or diag($shebang);

    # only the staged library: not this build's blib, not an installed copy
    (my $arch = $found{so}) =~ s{/auto/Brindlecove/ProcessPool/[^/]+\z}{};
    (my $lib = $found{pm}) =~ s{/Brindlecove/ProcessPool/Workers\.pm\z}{};
    my $in = File::Temp->new;
    print $in "one\ntwo\nthree\n";
    close $in;
    local $ENV{PERL5LIB} = join ':', $arch, $lib;
    my $out = `$^X $found{ppmap} -j 2 -e uc $in 2>&1`;
    is($?, 0, 'the staged ppmap runs');
    is($out, "ONE\nTWO\nTHREE\n", 'and maps records');

    open my $man, '<', $found{man} or die "$found{man}: $!";
    my $page = do { local $/; <$man> };
    like($page, qr/^\.TH\s+"?PPMAP"?\s+1/m, 'the manual page is ppmap(1)');
}

done_testing;
