# The distribution as it ships.  MANIFEST lists exactly the files git
# tracks here less those MANIFEST.SKIP leaves out (in a git checkout only:
# a tarball's folder has nothing tracked), and each only once (it merges
# by union).  The prerequisites Makefile.PL declares (MYMETA.json) name
# every module that lib/, script/ and the native code (src/) load, as
# runtime prerequisites, and every one t/ loads, as runtime or test ones;
# a module only recommended is loaded inside an eval, where its absence is
# survived; and each module required is loaded somewhere.  Every module,
# ppmap and the top entry of Changes give the distribution's version.
use strict;
use warnings;
use Test::More;
use CPAN::Meta ();
use Cwd ();
use ExtUtils::Manifest ();
use FindBin ();

my $dist = Cwd::abs_path("$FindBin::Bin/..");
chdir $dist or die "$dist: $!";

sub slurp {
    my ($file) = @_;
    open my $fh, '<', $file or die "$file: $!";
    local $/;
    return scalar <$fh>;
}

subtest 'MANIFEST is the tracked files that ship' => sub {
    my @tracked = tracked_files();
    plan skip_all => 'not in a git checkout of the distribution' unless @tracked;
    my $skip = ExtUtils::Manifest::maniskip();
    my %ships = map { $_ => 1 } grep { !$skip->($_) } @tracked;
    my @lines = grep { /\S/ && !/^\s*#/ } split /\n/, slurp('MANIFEST');
    my @listed = map { (split ' ', $_)[0] } @lines;
    my %count;
    $count{$_}++ for @listed;
    is_deeply([sort grep { $count{$_} > 1 } keys %count], [], 'no file is listed twice');
    is_deeply([sort grep { !$count{$_} } keys %ships], [],
              'every tracked file that MANIFEST.SKIP keeps is in MANIFEST');
    is_deeply([sort grep { !$ships{$_} } keys %count], [],
              'MANIFEST lists only tracked files that MANIFEST.SKIP keeps');
    ok(!$skip->($_), "MANIFEST.SKIP keeps $_")
        for qw(Makefile.PL ProcessPool.xs src/pool.cpp fuzz/seeds/pair t/lib/TestUtil.pm);
    ok($skip->($_), "MANIFEST.SKIP leaves out $_")
        for qw(Makefile MYMETA.json blib/lib/Brindlecove/ProcessPool.pm ProcessPool.c
               src/pool.o fuzz/kv_fuzz fuzz/frame_corpus/0a1b build-asan/Makefile.PL
               Brindlecove-ProcessPool-1.00.tar.gz);
};

# The files git tracks in this folder, relative to it; none when git is
# missing or this folder is not tracked (a tarball unpacked anywhere).
sub tracked_files {
    return () unless system('git --version >/dev/null 2>&1') == 0;
    return () unless system('git ls-files --error-unmatch Makefile.PL >/dev/null 2>&1') == 0;
    open my $git, '-|', qw(git ls-files -z) or die "git ls-files: $!";
    my @files = split /\0/, do { local $/; <$git> // '' };
    close $git or die "git ls-files failed";
    return @files;
}

subtest 'one version throughout' => sub {
    my $want = CPAN::Meta->load_file('MYMETA.json')->version;
    my ($top) = slurp('Changes') =~ /^(\d\S*)\s/m;
    is($top, $want, 'the top entry of Changes is the version made');
    my @files = ('script/ppmap', grep { -f } map { glob } qw(lib/Brindlecove/*.pm lib/Brindlecove/*/*.pm lib/Brindlecove/*/*/*.pm));
    my %bad;
    for my $f (@files) {
        my ($v) = slurp($f) =~ /^our \$VERSION = '([^']*)';/m;
        $bad{$f} = $v // 'none' unless defined $v && $v eq $want;
    }
    is_deeply(\%bad, {}, "every module and ppmap say $want");
};

subtest 'the prerequisites name every module loaded' => sub {
    plan skip_all => 'no MYMETA.json (run perl Makefile.PL first)' unless -f 'MYMETA.json';
    my $prereqs = CPAN::Meta->load_file('MYMETA.json')->effective_prereqs;
    my %list;
    for my $phase (qw(runtime test)) {
        for my $type (qw(requires recommends)) {
            $list{$phase}{$type} =
                { map { $_ => 1 } $prereqs->requirements_for($phase, $type)->required_modules };
        }
    }
    my @code  = (find_files('lib', qr/\.pm\z/), 'script/ppmap');
    my @tests = (find_files('t', qr/\.(?:t|pm)\z/));
    my @native = (find_files('src', qr/\.(?:cpp|h)\z/), 'ProcessPool.xs');
    my %loaded;    # phase => module => [files]
    for my $file (@code, @native) {
        push @{ $loaded{runtime}{$_} }, $file for loads($file);
    }
    for my $file (@tests) {
        push @{ $loaded{test}{$_} }, $file for loads($file);
    }

    # the loads found are the ones known to be there: the scan itself works
    ok($loaded{runtime}{$_}, "found: $_ loaded by the module") for qw(Storable Getopt::Long Mojo::Promise);
    ok($loaded{test}{$_}, "found: $_ loaded by the tests") for qw(Test::More AnyEvent);

    my @missing;
    for my $phase (qw(runtime test)) {
        my @phases = $phase eq 'test' ? qw(runtime test) : ('runtime');
        for my $module (sort keys %{ $loaded{$phase} }) {
            next if grep { $list{$_}{requires}{$module} } @phases;
            for my $file (@{ $loaded{$phase}{$module} }) {
                my $recommended = grep { recommends($list{$_}{recommends}, $module) } @phases;
                next if $recommended && in_eval($file, $module);
                push @missing, "$module ($file, " . ($recommended
                    ? 'recommended but loaded outside an eval'
                    : "not a $phase prerequisite") . ')';
            }
        }
    }
    is_deeply(\@missing, [], 'every module loaded is a prerequisite of its phase') or diag explain \@missing;

    my @unused;
    for my $phase (qw(runtime test)) {
        push @unused, map { "$_ ($phase)" }
            grep { $_ ne 'perl' && !$loaded{$phase}{$_} } sort keys %{ $list{$phase}{requires} };
    }
    is_deeply(\@unused, [], 'every module required is loaded') or diag explain \@unused;
};

sub find_files {
    my ($dir, $re) = @_;
    opendir my $dh, $dir or die "$dir: $!";
    my @found;
    for my $name (sort grep { !/^\./ } readdir $dh) {
        my $path = "$dir/$name";
        push @found, -d $path ? find_files($path, $re) : $path =~ $re ? $path : ();
    }
    return @found;
}

# The modules FILE loads that come from outside the distribution: "use
# X" and "require X" in Perl code (not in POD, comments or after
# __END__), load_module(..., newSVpvs("X"), ...) in native code.  Pragmas
# (lower-case names), the distribution's own modules and t/lib's are left
# out.
sub loads {
    my ($file) = @_;
    my @found;
    if ($file =~ /\.(?:cpp|h|xs)\z/) {
        my $text = slurp($file);
        # a module named where it is loaded, or in a subroutine record
        # ({ "Module::sub", "Module", NULL }) that loads it on first use
        @found = ($text =~ /\bload_module\s*\([^;]*?newSVpvs\("([\w:]+)"\)/g,
                  $text =~ /\bstruct perl_fn \w+ = \{\s*"[\w:]+",\s*"([\w:]+)"/g);
    } else {
        my $pod = 0;
        for my $line (split /\n/, slurp($file)) {
            last if $line =~ /^__(?:END|DATA)__\b/;
            if ($line =~ /^=(\w+)/) { $pod = $1 ne 'cut'; next }
            next if $pod;
            $line =~ s/(?:^|\s)#.*//;
            push @found, $line =~ /(?:^|[;{])\s*(?:use|require)\s+([A-Za-z_]\w*(?:::\w+)*)/g;
        }
    }
    my %seen;
    return grep {
        !$seen{$_}++ && /^[A-Z]/ && !/^Brindlecove::ProcessPool(?:::|\z)/
            && !-f 't/lib/' . join('/', split /::/) . '.pm'
    } @found;
}

# Whether a recommended name covers MODULE: the module itself, or a
# distribution whose namespace holds it (Mojolicious is Mojo::*).
sub recommends {
    my ($listed, $module) = @_;
    for my $name (keys %$listed) {
        my $ns = $name eq 'Mojolicious' ? 'Mojo' : $name;
        return 1 if $module eq $name || index($module, "${ns}::") == 0;
    }
    return 0;
}

# Whether every load of MODULE in FILE is inside an eval block.
sub in_eval {
    my ($file, $module) = @_;
    my $text = slurp($file);
    my $all  = () = $text =~ /\b(?:use|require)\s+\Q$module\E\b/g;
    my $safe = () = $text =~ /\beval\s*\{[^{}]*?\brequire\s+\Q$module\E\b/g;
    return $all && $all == $safe;
}

done_testing;
