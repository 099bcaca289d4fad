package Brindlecove::ProcessPool::Workers::Options;

# The options of a new service, checked, with their defaults, and the
# number of processors that gives the default worker count.

use strict;
use warnings;
use Carp ();
use Scalar::Util ();

our $VERSION = '1.00';

# Its croaks are the service's: they name the caller of new, map_lines or
# shutdown.
our @CARP_NOT = ('Brindlecove::ProcessPool::Workers', 'Brindlecove::ProcessPool::Workers::Lines');

use constant {
    TIMEOUT_MIN => 1e-5,
    TIMEOUT_MAX => 1e9,
};

# The options as the service keeps them: handler, init, block_handler, n
# (workers), retries, max_requests, timeout and nice.  Croaks on one it does not
# know or a value it can't take.
sub parse {
    my (%opt) = @_;
    my %o = map { ($_ => delete $opt{$_}) } qw(handler init block_handler);
    Carp::croak('handler must be a code reference') unless ref $o{handler} eq 'CODE';
    for my $k (qw(init block_handler)) {
        Carp::croak("$k must be a code reference") if defined $o{$k} && ref $o{$k} ne 'CODE';
    }
    my $n = delete $opt{workers};
    $o{n} = defined $n ? number(workers => $n, 1) : processors();
    Carp::croak("workers must be a positive integer, not '$o{n}'") unless $o{n} > 0;
    for my $k (qw(retries max_requests timeout nice)) {
        my $v = delete $opt{$k};
        $o{$k} = defined $v ? number($k, $v, $k ne 'timeout') : undef;
    }
    Carp::croak("nice must be an integer from 0 to 19, not '$o{nice}'")
        if defined $o{nice} && $o{nice} > 19;
    $o{nice} ||= 0;
    refuse_unknown(%opt);
    $o{retries} //= 1;
    $o{max_requests} ||= 0;
    # The workers' clock counts whole microseconds: a limit of about one
    # or less may be truncated to none at all.  A longer one than it can
    # hold is no limit in practice.
    my $t = $o{timeout} || 0;
    $o{timeout} = !$t ? 0 : $t < TIMEOUT_MIN ? TIMEOUT_MIN : $t > TIMEOUT_MAX ? TIMEOUT_MAX : $t;
    return %o;
}

# shutdown's time limit, from its arguments (timeout => SECONDS): 3
# seconds by default.
sub shutdown_timeout {
    my %opt = pairs('shutdown', @_);
    my $t = delete $opt{timeout};
    refuse_unknown(%opt);
    return defined $t ? number(timeout => $t) : 3;
}

# The options of call $what, given as NAME => VALUE pairs.
sub pairs {
    my ($what, @arg) = @_;
    Carp::croak("$what takes its options as NAME => VALUE pairs") if @arg % 2;
    return @arg;
}

# Croaks naming the options left in %opt, which no call knows.
sub refuse_unknown {
    my (%opt) = @_;
    Carp::croak('unknown option' . (keys %opt > 1 ? 's ' : ' ') . join(', ', sort keys %opt))
        if %opt;
}

# A numeric option's value as a number: anything Perl takes as a finite
# non-negative number (1e-5, "0.5", 3), and a whole one where $integer.
sub number {
    my ($k, $v, $integer) = @_;
    Carp::croak("$k must be a non-negative number, not '$v'")
        unless !ref $v && Scalar::Util::looks_like_number($v)
            && $v >= 0 && $v < 9**9**9;    # not negative, NaN or infinite
    Carp::croak("$k must be an integer, not '$v'") if $integer && $v != int $v;
    return 0 + $v;
}

# The number of processors this process may run on (the affinity mask, as
# nproc counts them).
sub processors {
    if (open my $fh, '<', '/proc/self/status') {
        local $/ = "\n";    # whatever the caller's
        while (my $l = <$fh>) {
            next unless $l =~ /^Cpus_allowed_list:\s*(\S+)/;
            my $c = 0;
            for my $r (split /,/, $1) {
                $c += $r =~ /^(\d+)-(\d+)\z/ ? $2 - $1 + 1 : 1;
            }
            return $c if $c > 0;
        }
    }
    my $n = `nproc 2>/dev/null`;
    return $1 if defined $n && $n =~ /^(\d+)/ && $1 > 0;
    return 1;
}

1;
