import type { ButtonHTMLAttributes, ReactNode } from 'react';
import type { LucideIcon } from 'lucide-react';

export type ButtonVariant = 'plain' | 'primary' | 'danger' | 'ghost';

interface Props extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  small?: boolean;
  icon?: LucideIcon;
  children?: ReactNode;
}

export function Button({ variant = 'plain', small, icon: Icon, children, className, type, ...rest }: Props) {
  const cls = ['btn', variant === 'plain' ? '' : variant, small ? 'small' : '', children ? '' : 'icon-only', className ?? '']
    .filter(Boolean)
    .join(' ');
  return (
    <button type={type ?? 'button'} className={cls} {...rest}>
      {Icon && <Icon size={small ? 14 : 16} aria-hidden="true" />}
      {children}
    </button>
  );
}
