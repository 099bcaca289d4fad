package Brindlecove::ProcessPool::Workers::Registry;

# Every service this process made and has not shut down yet, held weakly:
# a new worker closes the parent's ends of all their pipes, and the
# program's end shuts down those still running.

use strict;
use warnings;
use Scalar::Util ();

our $VERSION = '1.00';

my %live;    # by address; the values are weak references
my %own;     # other descriptors of this process's services: number => what it is

# Descriptor $fd (a file being mapped) is the parent's alone: workers
# started while it is open close it.
sub own_fd    { $own{ $_[0] } = readlink("/proc/self/fd/$_[0]") }
sub disown_fd { delete $own{ $_[0] } }

sub add {
    my ($svc) = @_;
    my $key = Scalar::Util::refaddr($svc);
    $live{$key} = $svc;
    Scalar::Util::weaken($live{$key});
}

sub remove { delete $live{ Scalar::Util::refaddr($_[0]) } }

# In a new worker: the parent's services are not the worker's, nor of the
# services it may make itself; nothing of theirs is shut down from there.
sub forget_all { %live = (); %own = () }

sub services { grep { defined } values %live }

# The parent-side pipe ends of every worker of every service, each
# service's pollable descriptor and the files being mapped, which a new
# worker inherits and must close (so that one worker's end of input, or a
# dead parent, is seen by the worker): each as [number, what it is].
sub inherited_pipes {
    my @fds = map { [$_, $own{$_}] } grep { defined $own{$_} } keys %own;
    for my $svc (services()) {
        # and the service's own descriptor, the eventfd in it too
        for my $ids ($svc->{notify} ? $svc->{notify}->ids : (), map { $_ && $_->{fd_ids} || () } @{ $svc->{w} }) {
            push @fds, map { [$_, $ids->{$_}] } grep { defined $ids->{$_} } keys %$ids;
        }
    }
    return \@fds;
}

END {
    local $?;
    for my $svc (services()) {
        eval { $svc->shutdown; 1 };
    }
}

1;
